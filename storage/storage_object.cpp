/*
 * Takes a storage from bare object to bound folder to closed, and serves its folder and size-limit
 * properties. StorageObjectInit makes the lock, path and enumerator that the rest rely on;
 * StorageObjectInitDone then runs Init, which points the enumerator at the path, and may start the
 * first count. The folder therefore has to be set between these two steps. The property routines
 * work on the same HVStorageData under the same lock.
 */
#include "storage/storage_object.h"

#include <cstring>

#include "host/trace.h"
#include "storage/hv_storage.h"
#include "storage/recount.h"
#include "storage/storage_lock.h"

namespace hv {

tERROR StorageObjectInit(hOBJECT obj) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  HVStorageData* d = StorageData(obj);
  // When a later creation fails, the earlier children stay in their fields, where
  // StorageObjectPreClose finds them.
  tERROR result = ObjCreateQuick(obj, &d->m_hLock, IID_LOCK, PID_ANY, 0);
  if (HV_SUCCEEDED(result)) result = ObjCreateQuick(obj, &d->m_hFolderPath, IID_STRING, PID_ANY, 0);
  if (HV_SUCCEEDED(result))
    result = ObjCreateQuick(obj, &d->m_hFolderPtr, IID_OBJPTR, PID_NATIVE_IO, 0);
  return result;
}

tERROR Init(hOBJECT obj) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  HVStorageData* d = StorageData(obj);
  if (d->m_hLock == nullptr || d->m_hFolderPath == nullptr || d->m_hFolderPtr == nullptr)
    return ERR_NOT_INITIALIZED;
  StorageLock lock(d->m_hLock, kLockExclusive);
  if (!lock.held()) return lock.result();
  // Cleared before binding, so a repeated Init that fails in a step below does not leave the
  // storage marked as initialised. A failed lock entry returns earlier and keeps the old flag.
  StoreRelaxed(d->m_bInitialized, tBOOL{0});
  tERROR result = PtrChangeTo(d->m_hFolderPtr, d->m_hFolderPath);
  if (HV_FAILED(result)) {
    Trace(obj, kTraceFailure, "hv\tInit: ChangeTo(%tstr) failed with %terr", d->m_hFolderPath,
          result);
  } else {
    result = PtrStepDown(d->m_hFolderPtr);
    if (HV_FAILED(result))
      Trace(obj, kTraceFailure, "hv\tInit: StepDown(%tstr) failed with %terr", d->m_hFolderPath,
            result);
  }
  if (HV_SUCCEEDED(result))
    result = PropSetStr(d->m_hFolderPtr, nullptr, PROP_MASK, OBJECT_FILE_MASK, 0, CP_NARROW);
  if (HV_SUCCEEDED(result)) {
    StoreRelaxed(d->m_bInitialized, tBOOL{1});
    StoreRelaxed(d->m_nCursor, kCursorReset);
  }
  // Registration touches none of the guarded fields, so it runs outside the lock. Leave also nulls
  // the guard's handle, which keeps its destructor from leaving a second time.
  lock.Leave();
  if (HV_SUCCEEDED(result)) result = MsgHandlerRegister(obj, msgcls_OBJECT_LIFE, 0, obj);
  return result;
}

tERROR StorageObjectInitDone(hOBJECT obj) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  HVStorageData* d = StorageData(obj);
  tERROR result = Init(obj);
  if (HV_FAILED(result)) {
    Trace(obj, kTraceFailure, "hv\tInit failed with %terr", result);
    return result;
  }
  Trace(obj, kTraceEnterLeave, "hv\tInit successed on %tstr", d->m_hFolderPath);
  // A limit set before the folder was bound is counted now; a failure is traced there.
  if (LoadRelaxed(d->m_nSizeLimit) != 0) iRefreshCounters(obj);
  return result;
}

tERROR StorageObjectPreClose(hOBJECT obj) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  HVStorageData* d = StorageData(obj);
  tERROR result = errOK;
  for (hOBJECT* child : {&d->m_hFolderPtr, &d->m_hFolderPath, &d->m_hLock}) {
    // Null when StorageObjectInit stopped early. Closed fields become null too, so a second call
    // closes nothing and returns errOK.
    if (*child == nullptr) continue;
    result = ObjClose(*child);
    *child = nullptr;
  }
  return result;
}

tERROR FolderGetter(hOBJECT obj, tDWORD* out_size, tPROPID, void* buffer, tDWORD size) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  HVStorageData* d = StorageData(obj);
  if (d->m_hFolderPath == nullptr) return ERR_NOT_INITIALIZED;
  StorageLock lock(d->m_hLock, kLockShared);
  if (!lock.held()) return lock.result();
  // The guard is destroyed only after the export returns, so a setter cannot change the string
  // halfway through.
  return Str(d->m_hFolderPath)
      ->ExportToBuffer(d->m_hFolderPath, out_size, STR_RANGE_ALL, buffer, size, CP_NARROW,
                       STR_FLAG_WITH_TERMINATOR);
}

tERROR FolderSetter(hOBJECT obj, tDWORD* out_size, tPROPID, const void* buffer, tDWORD size) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  HVStorageData* d = StorageData(obj);
  if (d->m_hFolderPath == nullptr) return ERR_NOT_INITIALIZED;
  StorageLock lock(d->m_hLock, kLockExclusive);
  if (!lock.held()) return lock.result();
  return Str(d->m_hFolderPath)
      ->ImportFromBuffer(d->m_hFolderPath, out_size, buffer, size, CP_NARROW,
                         STR_FLAG_WITH_TERMINATOR);
}

tERROR SizeLimitSetter(hOBJECT obj, tDWORD* out_size, tPROPID, const void* buffer, tDWORD size) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  HVStorageData* d = StorageData(obj);
  StorageLock lock(d->m_hLock, kLockExclusive);
  if (!lock.held()) return lock.result();
  if (size != sizeof(tQWORD)) return errOK;
  if (buffer == nullptr) return ERR_INVALID_PARAMETER;
  tQWORD limit = 0;
  // Copied bytewise because the caller's buffer need not be aligned for a 64-bit read.
  std::memcpy(&limit, buffer, sizeof(limit));
  // Read before the new value overwrites it: going from 0 to 100 starts a count, going from 100 to
  // 200 does not.
  const tQWORD old_limit = LoadRelaxed(d->m_nSizeLimit);
  StoreRelaxed(d->m_nSizeLimit, limit);
  tERROR result = errOK;
  if (limit != 0 && old_limit == 0 && IsInitialized(obj)) result = iRefreshCounters(obj);
  // Also reached when the count failed: the new limit stays stored, and only the result tells of
  // the failure.
  if (out_size != nullptr) *out_size = sizeof(tQWORD);
  return result;
}

}  // namespace hv
