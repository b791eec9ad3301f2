#include "storage/counters.h"

#include <optional>

#include "host/trace.h"
#include "storage/hv_storage.h"
#include "storage/recount.h"
#include "storage/storage_lock.h"

namespace hv {

tERROR GetCount(hOBJECT storage, tDWORD* out_count, tDWORD count_type) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::GetCount, countType = %u", count_type);
  if (out_count == nullptr) return ERR_INVALID_PARAMETER;
  if (!IsInitialized(storage)) return ERR_NOT_INITIALIZED;
  HVStorageData* d = StorageData(storage);

  tERROR result = errOK;
  // The cached count is read once: a store or delete on another thread may clear it at any
  // moment. A recount and the read of what it counted share one hold of the exclusive lock,
  // under which a store or delete clears the count too, so the count read is never one
  // cleared after the walk.
  tDWORD count = LoadRelaxed(d->m_nCount);
  std::optional<StorageLock> lock;
  if (count == 0 || (count_type & cCOUNT_REFRESH) != 0) {
    lock.emplace(d->m_hLock, kLockExclusive);
    result = lock->held() ? iRefreshCounters(storage) : lock->result();
    count = LoadRelaxed(d->m_nCount);
  }
  if (HV_SUCCEEDED(result)) {
    count_type &= ~cCOUNT_REFRESH;
    switch (count_type) {
      case cCOUNT_TOTAL: *out_count = count; break;
      case cCOUNT_READONLY: *out_count = LoadRelaxed(d->m_nReadOnlyCount); break;
      case cCOUNT_SYSTEM: *out_count = LoadRelaxed(d->m_nSystemCount); break;
      case cCOUNT_TOTAL_SIZE: {
        const tQWORD total = LoadRelaxed(d->m_nTotalSize);
        *out_count = total < 0x100000000ULL ? static_cast<tDWORD>(total) : 0xFFFFFFFFu;
        break;
      }
      default: result = ERR_INVALID_PARAMETER; break;
    }
  }
  Trace(storage, kTraceEnterLeave,
        "hv\tLeave HVStorage::GetCount, countType = %u, count = %u, res = %terr", count_type,
        *out_count, result);
  return result;
}

}  // namespace hv
