/*
 * Loads the S3 client library on first use, keeps its entry function for the whole process, and
 * opens a store through it on each call.
 */
#include "fleet/s3_loader.h"

#include <dlfcn.h>

#include <mutex>

namespace hv::fleet {

Status LoadS3Store(const std::string& library_path, const S3Settings& settings,
                   std::unique_ptr<ObjectStore>* out) {
  out->reset();
  static std::mutex mutex;
  static OpenS3StoreEntry entry = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only success is remembered: after a failure the next call tries to load again, and after a
    // success library_path is no longer looked at.
    if (entry == nullptr) {
      void* library = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) {
        // The loader's reason names the file.
        const char* why = ::dlerror();
        return Status::Fail({0, "",
                             std::string("cannot load the S3 client: ") +
                                 (why != nullptr ? why : library_path.c_str())});
      }
      entry = reinterpret_cast<OpenS3StoreEntry>(::dlsym(library, kOpenS3StoreEntry));
      if (entry == nullptr)
        return Status::Fail({0, "", library_path + " has no " + kOpenS3StoreEntry});
    }
  }
  ObjectStore* store = nullptr;
  StoreError error;
  // Runs outside the lock, so stores can be opened in parallel; entry does not change once set.
  if (entry(&settings, &store, &error) != 0) return Status::Fail(std::move(error));
  out->reset(store);
  return Status::Ok();
}

}  // namespace hv::fleet
