// The S3 client (S3Store) is built into a library of its own, libhv_fleet_s3.so, which links
// libcurl and the two dozen libraries behind it. A program loads it only when it talks to a
// central store, so every other hvq command starts without them (half the start-up time and
// about 5 MiB less resident memory per process).
#pragma once

#include <memory>
#include <string>

#include "fleet/object_store.h"
#include "fleet/s3_store.h"

namespace hv::fleet {

// The library's file name; a program looks for it beside its module.
inline constexpr char kS3LibraryName[] = "libhv_fleet_s3.so";

// Opens an S3Store of settings (see S3Store::Open) through the library at library_path,
// loaded once by the process and never unloaded. A library that cannot be loaded, or that
// lacks the entry, is an error naming the file and the loader's reason.
Status LoadS3Store(const std::string& library_path, const S3Settings& settings,
                   std::unique_ptr<ObjectStore>* out);

// The entry the library exports: S3Store::Open of *settings; the store in *out (owned by the
// caller) and 0, or the error in *error and -1.
using OpenS3StoreEntry = int (*)(const S3Settings* settings, ObjectStore** out, StoreError* error);
inline constexpr char kOpenS3StoreEntry[] = "hv_fleet_open_s3_store";

}  // namespace hv::fleet
