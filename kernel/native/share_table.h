// Sharing among the kernel's native IOs of one file, and the replacements in progress:
// process-wide tables that every native IO consults at its open, access changes and close.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/abi/abi.h"
#include "platform/file.h"
#include "platform/file_locks.h"

namespace hv::kernel::native {

// ---- Sharing among the native IOs of one file ----
//
// Two layers hold the rule (a writer excludes every other opener with data access, readers
// share). The process's share table answers the IOs of this process without a system call.
// Between processes the rule is held by an open file description lock on the file itself
// (platform/file_locks.h): shared for a reader, exclusive for a writer, taken when the IO
// opens the file (before a new file gets its name, before an emptied file is emptied) and
// given up at its close, or by the system when the process dies.

enum class Role { kNone, kReader, kWriter };

// The role an IO of that access takes: a writer with write access, else a reader with read
// access, else none (metadata only).
inline Role RoleOf(tDWORD access) {
  if (access & ACCESS_WRITE) return Role::kWriter;
  if (access & ACCESS_READ) return Role::kReader;
  return Role::kNone;
}

// The lock between processes that an IO of role holds.
inline platform::FileLock LockOf(Role role) {
  switch (role) {
    case Role::kReader: return platform::FileLock::kShared;
    case Role::kWriter: return platform::FileLock::kExclusive;
    case Role::kNone: break;
  }
  return platform::FileLock::kNone;
}

// Sets the lock between processes of the open file (not of a stream) to role's, never
// waiting: ERROR_SHARING_VIOLATION when another opener (here or in another process) holds
// the file in a way role conflicts with, ERROR_NOT_SUPPORTED on a file system that keeps no
// locks (the IO is then refused: the rule could not hold).
DWORD LockFile(const platform::File& file, Role role);

// Who holds each file (device and inode) open for data, process-wide. The mutex is also
// held across an open, so that the check before it and the registration after it see the
// same holders.
class ShareTable {
 public:
  using Key = std::pair<uint64_t, uint64_t>;

  std::mutex& mu() { return mu_; }

  // Moves one holder of key from role `from` to role `to`; false (and nothing changed) when
  // `to` conflicts with the other holders. mu() held.
  bool Move(const Key& key, Role from, Role to) {
    Counts& c = counts_[key];
    Counts others = c;
    Drop(&others, from);
    bool ok = to == Role::kNone || (to == Role::kReader && others.writers == 0) ||
              (to == Role::kWriter && others.writers == 0 && others.readers == 0);
    if (ok) {
      c = others;
      Add(&c, to);
    }
    if (c.readers == 0 && c.writers == 0) counts_.erase(key);
    return ok;
  }
  // Whether a new holder of role could join now. mu() held.
  bool Allows(const Key& key, Role role) {
    auto it = counts_.find(key);
    if (it == counts_.end() || role == Role::kNone) return true;
    if (role == Role::kWriter) return it->second.readers == 0 && it->second.writers == 0;
    return it->second.writers == 0;
  }

 private:
  struct Counts {
    int readers = 0;
    int writers = 0;
  };
  static void Add(Counts* c, Role r) {
    if (r == Role::kReader) ++c->readers;
    if (r == Role::kWriter) ++c->writers;
  }
  static void Drop(Counts* c, Role r) {
    if (r == Role::kReader && c->readers > 0) --c->readers;
    if (r == Role::kWriter && c->writers > 0) --c->writers;
  }
  std::mutex mu_;
  std::map<Key, Counts> counts_;
};

// The process's share table.
ShareTable& Shares();

// ---- Replacements in progress ----

// The files being replaced by an open IO (mode 7 on an existing file): target path ->
// temporary path. A stream opened on the target's name while it is replaced is a stream of
// the new file. Process-wide, like the share table.
class PendingReplacements {
 public:
  void Add(const std::string& target, const std::string& temp) {
    std::lock_guard<std::mutex> g(mu_);
    map_[target].push_back(temp);
  }
  void Remove(const std::string& target, const std::string& temp) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(target);
    if (it == map_.end()) return;
    auto& temps = it->second;
    temps.erase(std::remove(temps.begin(), temps.end(), temp), temps.end());
    if (temps.empty()) map_.erase(it);
  }
  // The temporary path of the latest replacement of target; false when there is none.
  bool Find(const std::string& target, std::string* temp) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = map_.find(target);
    if (it == map_.end() || it->second.empty()) return false;
    *temp = it->second.back();
    return true;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> map_;
};

// The process's replacements in progress.
PendingReplacements& Pending();

// The share table's key of an open file: its device and inode.
ShareTable::Key KeyOf(const platform::File& file);

// The share table's entry of a container's new file, made before the file gets its name:
// from that moment another IO may open it (a recount looking at a hidden file), and must
// find it held. The share table's lock is taken for the change only, unless held already.
class CreateClaim {
 public:
  CreateClaim(Role role, std::unique_lock<std::mutex>* share_lock)
      : role_(role), lock_(share_lock) {}
  ~CreateClaim() { Release(); }
  CreateClaim(const CreateClaim&) = delete;
  CreateClaim& operator=(const CreateClaim&) = delete;

  // Registers the new file (nobody else can hold it yet: it has no name, or a temporary one).
  void Claim(const platform::File& file) {
    if (role_ == Role::kNone) return;
    key_ = KeyOf(file);
    Change(Role::kNone, role_);
    claimed_ = true;
  }
  // Keeps the entry for the IO that opened the file: the caller now owns it.
  void Keep() { claimed_ = false; }
  bool claimed() const { return claimed_; }
  const ShareTable::Key& key() const { return key_; }
  Role role() const { return role_; }

 private:
  void Release() {
    if (claimed_) Change(role_, Role::kNone);
    claimed_ = false;
  }
  void Change(Role from, Role to) {
    if (lock_->owns_lock()) {
      Shares().Move(key_, from, to);
    } else {
      std::lock_guard<std::mutex> g(*lock_->mutex());
      Shares().Move(key_, from, to);
    }
  }

  Role role_;
  std::unique_lock<std::mutex>* lock_;
  ShareTable::Key key_{0, 0};
  bool claimed_ = false;
};

// Makes a container's new file at abs hidden from the start (see "Containers" at the top),
// registered in the share table through claim before anyone can reach it: a file without a
// name, given the attribute and then its name, where the file system makes such files;
// elsewhere a file made under a temporary name, linked to abs and unlinked from the

}  // namespace hv::kernel::native
