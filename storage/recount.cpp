#include "storage/recount.h"

#include "host/obj_ref.h"
#include "host/trace.h"
#include "storage/hv_storage.h"
#include "storage/storage_lock.h"

namespace hv {

tERROR iRefreshCounters(hOBJECT storage) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  HVStorageData* d = StorageData(storage);
  if (d->m_hLock == nullptr || d->m_hFolderPtr == nullptr) return ERR_NOT_INITIALIZED;
  StorageLock lock(d->m_hLock, kLockExclusive);
  if (!lock.held()) return lock.result();

  hOBJECT ptr = d->m_hFolderPtr;
  tDWORD count = 0;
  tDWORD system_count = 0;
  tDWORD read_only_count = 0;
  tQWORD total_size = 0;
  tERROR result = PtrReset(ptr);
  if (HV_SUCCEEDED(result)) {
    for (tERROR step = PtrNext(ptr); HV_SUCCEEDED(step); step = PtrNext(ptr)) {
      const tDWORD attributes = PropGetDword(ptr, PROP_ATTRIBUTES);
      if (attributes & FILE_ATTR_HIDDEN) {
        ObjRef io(nullptr, true);
        if (HV_FAILED(PtrCreateIO(ptr, &io.m_hObj, nullptr, ACCESS_READ, OPEN_EXISTING_ONLY)))
          continue;  // a writer still holds it
        io.Release();
        // Its writer is gone: the file is complete, so it is visible again.
        PropSetDword(ptr, PROP_ATTRIBUTES, attributes & ~FILE_ATTR_HIDDEN);
      }
      total_size += PropGetQword(ptr, PROP_SIZE_Q);
      ++count;
      if (attributes & FILE_ATTR_SYSTEM) ++system_count;
      if (attributes & FILE_ATTR_READONLY) ++read_only_count;
    }
    StoreRelaxed(d->m_nCount, count);
    StoreRelaxed(d->m_nSystemCount, system_count);
    StoreRelaxed(d->m_nReadOnlyCount, read_only_count);
    StoreRelaxed(d->m_nTotalSize, total_size);
    StoreRelaxed(d->m_nCursor, kCursorLost);
    result = errOK;
  }
  Trace(storage, kTraceInfo, "hv\tcCOUNT_REFRESH: Total(%u), TotalSize(%I64u)", count, total_size);
  if (HV_FAILED(result))
    Trace(storage, kTraceFailure, "hv\tHVStorage::iRefreshCounters failed with %terr", result);
  return result;
}

}  // namespace hv
