#include "kernel/native/native_batch.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kernel/native/paths.h"
#include "kernel/native/results.h"
#include "kernel/native/system_calls.h"
#include "platform/paths.h"

namespace hv::kernel::native {
namespace {

struct Member {
  std::string path;
  uint64_t batch = 0;
  bool unhide = false;  // the attribute change that clears HIDDEN is kept aside
};

struct Batch {
  std::mutex mu;
  uint64_t open = 0;  // the batch new containers join, 0 for none
  uint64_t last = 0;  // the last batch opened
  std::map<std::pair<dev_t, ino_t>, Member> members;
  // Whether members is not empty, for the attribute reads of every file outside a batch.
  std::atomic<bool> any{false};
};

Batch& TheBatch() {
  static Batch* batch = new Batch;  // never destroyed: native IOs may close at exit
  return *batch;
}

// Syncs the file system that holds the folder of path.
DWORD SyncFileSystemOf(const std::string& path) {
  std::string folder, name;
  platform::SplitFolder(path, &folder, &name);
  int fd = SysOpen(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return platform::PathErrorFromErrno(errno, folder.c_str());
  int synced = SysSyncfs(fd);
  int err = errno;
  platform::syscalls().close(fd);
  return synced == 0 ? ERROR_SUCCESS : platform::Win32ErrorFromErrno(err);
}

// Clears the hidden attribute of the file at path when it is still the file (dev, ino).
DWORD Unhide(const std::string& path, dev_t dev, ino_t ino) {
  std::unique_ptr<platform::File> file;
  DWORD e = OpenEntry(path, &file);
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
    return ERROR_SUCCESS;  // removed meanwhile
  if (e != ERROR_SUCCESS) return e;
  dev_t d;
  ino_t i;
  if (!FileIdentity(*file, &d, &i) || d != dev || i != ino)
    return ERROR_SUCCESS;  // another file now
  DWORD attributes = 0;
  if (DWORD r = file->GetAttributes(&attributes); r != ERROR_SUCCESS) return r;
  attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
  return file->SetAttributes(attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes);
}

// What a file of a batch keeps on the disk when its attributes are set to attributes.
DWORD OnDiskInBatch(DWORD attributes) {
  return (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_HIDDEN;
}

}  // namespace

uint64_t BeginBatch() {
  Batch& b = TheBatch();
  std::lock_guard<std::mutex> lock(b.mu);
  b.open = ++b.last;
  return b.open;
}

bool AddToBatch(dev_t dev, ino_t ino, const std::string& path) {
  Batch& b = TheBatch();
  std::lock_guard<std::mutex> lock(b.mu);
  if (b.open == 0) return false;
  b.members[{dev, ino}] = Member{path, b.open, false};
  b.any.store(true, std::memory_order_release);
  return true;
}

void DropFromBatch(dev_t dev, ino_t ino) {
  Batch& b = TheBatch();
  std::lock_guard<std::mutex> lock(b.mu);
  b.members.erase({dev, ino});
  b.any.store(!b.members.empty(), std::memory_order_release);
}

bool SetAttributesInBatch(platform::File& file, DWORD attributes, DWORD* result) {
  Batch& b = TheBatch();
  if (!b.any.load(std::memory_order_acquire)) return false;
  dev_t dev;
  ino_t ino;
  if (!FileIdentity(file, &dev, &ino)) return false;
  bool was_pending = false;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.members.find({dev, ino});
    if (it == b.members.end()) return false;
    was_pending = it->second.unhide;
    it->second.unhide = (attributes & FILE_ATTRIBUTE_HIDDEN) == 0;
  }
  *result = file.SetAttributes(OnDiskInBatch(attributes));
  if (*result != ERROR_SUCCESS) {
    // Nothing changed: the pending state is what it was before the call.
    std::lock_guard<std::mutex> lock(b.mu);
    auto it = b.members.find({dev, ino});
    if (it != b.members.end()) it->second.unhide = was_pending;
  }
  return true;
}

bool KeepAttributesInBatch(dev_t dev, ino_t ino, DWORD attributes, DWORD on_disk) {
  Batch& b = TheBatch();
  if (!b.any.load(std::memory_order_acquire)) return false;
  if (OnDiskInBatch(attributes) != on_disk) return false;
  std::lock_guard<std::mutex> lock(b.mu);
  auto it = b.members.find({dev, ino});
  if (it == b.members.end()) return false;
  it->second.unhide = (attributes & FILE_ATTRIBUTE_HIDDEN) == 0;
  return true;
}

void AttributesSeenInBatch(dev_t dev, ino_t ino, DWORD* attributes) {
  Batch& b = TheBatch();
  if (!b.any.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(b.mu);
  auto it = b.members.find({dev, ino});
  if (it == b.members.end() || !it->second.unhide) return;
  *attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
  if (*attributes == 0) *attributes = FILE_ATTRIBUTE_NORMAL;
}

bool InBatch(dev_t dev, ino_t ino) {
  Batch& b = TheBatch();
  if (!b.any.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(b.mu);
  return b.members.count({dev, ino}) != 0;
}

DWORD CommitBatch(uint64_t batch) {
  Batch& b = TheBatch();
  std::map<std::pair<dev_t, ino_t>, Member> members;
  {
    std::lock_guard<std::mutex> lock(b.mu);
    if (b.open == batch) b.open = 0;
    for (auto it = b.members.begin(); it != b.members.end();) {
      if (it->second.batch == batch) {
        members.insert(b.members.extract(it++));
      } else {
        ++it;
      }
    }
    b.any.store(!b.members.empty(), std::memory_order_release);
  }
  // One sync per file system, through the folder of one of its files that is still there.
  std::set<dev_t> synced;
  for (const auto& [key, member] : members) {
    if (synced.count(key.first) != 0) continue;
    DWORD e = SyncFileSystemOf(member.path);
    if (e == ERROR_PATH_NOT_FOUND || e == ERROR_FILE_NOT_FOUND)
      continue;  // try another file's folder
    if (e != ERROR_SUCCESS) return e;
    synced.insert(key.first);
  }
  DWORD first = ERROR_SUCCESS;
  for (const auto& [key, member] : members) {
    if (!member.unhide) continue;
    DWORD e = Unhide(member.path, key.first, key.second);
    if (first == ERROR_SUCCESS) first = e;
  }
  return first;
}

void AbandonBatch() {
  Batch& b = TheBatch();
  std::lock_guard<std::mutex> lock(b.mu);
  b.members.clear();
  b.open = 0;
  b.any.store(false, std::memory_order_release);
}

}  // namespace hv::kernel::native
