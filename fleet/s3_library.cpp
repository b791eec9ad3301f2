// The entry of libhv_fleet_s3.so, the S3 client loaded by LoadS3Store (fleet/s3_loader.h).
#include "fleet/s3_loader.h"
#include "fleet/s3_store.h"

extern "C" __attribute__((visibility("default"))) int hv_fleet_open_s3_store(
    const hv::fleet::S3Settings* settings, hv::fleet::ObjectStore** out,
    hv::fleet::StoreError* error) {
  std::unique_ptr<hv::fleet::S3Store> store;
  hv::fleet::Status s = hv::fleet::S3Store::Open(*settings, &store);
  if (!s.ok()) {
    *error = std::move(*s.error);
    return -1;
  }
  *out = store.release();
  return 0;
}

// The library's entry has the type the loader calls it through.
static_assert(std::is_same_v<decltype(&hv_fleet_open_s3_store), hv::fleet::OpenS3StoreEntry>);
