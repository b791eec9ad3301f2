// The process-wide tables of the native IOs (share_table.h).

#include "kernel/native/share_table.h"

#include "kernel/native/system_calls.h"

namespace hv::kernel::native {

ShareTable& Shares() {
  static ShareTable* table = new ShareTable();  // never destroyed: IOs may outlive statics
  return *table;
}

PendingReplacements& Pending() {
  static PendingReplacements* table = new PendingReplacements();  // never destroyed
  return *table;
}

DWORD LockFile(const platform::File& file, Role role) {
  const std::shared_ptr<platform::FileState>& s = file.state();
  if (!s || s->fd < 0) return ERROR_SUCCESS;
  return platform::SetFileLock(s->fd, LockOf(role));
}

ShareTable::Key KeyOf(const platform::File& file) {
  dev_t dev = 0;
  ino_t ino = 0;
  FileIdentity(file, &dev, &ino);
  return {static_cast<uint64_t>(dev), static_cast<uint64_t>(ino)};
}

}  // namespace hv::kernel::native
