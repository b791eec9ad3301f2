// The native files' own system calls and the platform's hooks into the kernel
// (system_calls.h).

#include "kernel/native/system_calls.h"

#include <cstring>

#include "kernel/faults.h"
#include "platform/stream_store.h"

namespace hv::kernel::native {

int SysFault(const char* name) {
  char op[80] = "sys:";
  size_t n = std::strlen(name);
  if (n > sizeof(op) - 5) n = sizeof(op) - 5;
  std::memcpy(op + 4, name, n);
  op[4 + n] = '\0';
  return static_cast<int>(FaultHit(op));
}

namespace {
int PlatformFaultHook(const char* name) { return SysFault(name); }
}  // namespace

void InstallPlatformHooks(const Options& options) {
  platform::SetStreamStore(options.streams == StreamStore::kDepot
                               ? platform::StreamStoreKind::kDepot
                               : platform::StreamStoreKind::kXattr);
  platform::SetSyscallFaultHook(&PlatformFaultHook);
}

DWORD OpenEntry(const std::string& path, std::unique_ptr<platform::File>* out) {
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kOpenExisting;
  o.access = platform::kAccessNone;
  o.allow_directory = true;
  // The open itself refuses a link in the last component, so what it opened is the entry
  // that was at path at that moment: no second look at the path is needed.
  o.no_follow = true;
  std::unique_ptr<platform::File> file;
  DWORD e = platform::File::Open(std::string_view(path), platform::PathKind::kFileName, o, &file);
  if (e != ERROR_SUCCESS) return e;
  *out = std::move(file);
  return ERROR_SUCCESS;
}

}  // namespace hv::kernel::native
