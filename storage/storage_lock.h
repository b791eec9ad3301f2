// The storage lock and the scoped guard that every storage operation enters it with.
//
// m_hLock is a host lock entered shared or exclusive; the thread that holds it exclusively
// may enter it again in either mode (GetObjectByIndex holds it while iGetObject enters it
// again; the size-limit setter holds it while the recount enters it again).
//
// What each operation holds:
//   Init                         exclusive  binding the enumerator, m_bInitialized, m_nCursor
//   folder getter                shared     reading m_hFolderPath
//   folder setter                exclusive  writing m_hFolderPath
//   size-limit setter            exclusive  the limit and the recount it may start
//   iRefreshCounters             exclusive  the whole walk and the update of counts and cursor
//   iGetObject                   exclusive  handing the folder path to the new container
//                                shared     the folder path while PrepareFolder reads it
//   GetObjectByIndex             exclusive  moving the enumerator, reading the name, opening
//   iStoreHVObject               shared     copying the folder path
//   DeleteObject                 exclusive  from copying the folder path to the removal
//   m_nTotalSize += / -=         exclusive  the 64-bit update
//   MarkFolderChanged            exclusive  clearing the cached count and losing the cursor
// No operation holds the lock while it calls a restorer or writes a container's contents.
#pragma once

#include "host/abi/abi.h"
#include "storage/hv_storage.h"

namespace hv {

constexpr tBOOL kLockShared = 0;
constexpr tBOOL kLockExclusive = 1;

// Enters a host lock for as long as it is in scope; left on every path out, and only when
// the entry succeeded.
class StorageLock {
 public:
  StorageLock(hOBJECT lock, tBOOL exclusive)
      : m_hLock(lock),
        m_nResult(lock != nullptr ? LockEnter(lock, exclusive) : ERR_NOT_INITIALIZED) {}
  ~StorageLock() { Leave(); }
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

  // The result of entering: a failure means the lock is not held.
  tERROR result() const { return m_nResult; }
  bool held() const { return HV_SUCCEEDED(m_nResult) && m_hLock != nullptr; }

  // Leaves the lock now, if it is held (once).
  void Leave() {
    if (held()) LockLeave(m_hLock);
    m_hLock = nullptr;
  }

 private:
  hOBJECT m_hLock;
  tERROR m_nResult;
};

// After a store or a delete changed the folder: the cached count becomes 0 (the next count
// counts again) and the cursor kCursorLost (the next get by index reads the folder again).
// Both are written under the exclusive lock: a recount or a get by index that walked the
// folder before the change holds the lock until it has written its count and position, so
// these marks always come after them and are never overwritten by a stale walk. When the
// lock cannot be entered the marks are written all the same.
inline void MarkFolderChanged(HVStorageData* d) {
  StorageLock lock(d->m_hLock, kLockExclusive);
  StoreRelaxed(d->m_nCount, tDWORD{0});
  StoreRelaxed(d->m_nCursor, kCursorLost);
}

}  // namespace hv
