#include "storage/recount.h"

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "storage/hv_storage.h"
#include "storage/object_file_name.h"
#include "storage/open_object.h"
#include "storage/storage_lock.h"

namespace hv {
namespace {

constexpr tDWORD kNativeFileNotFound = 2;  // the Win32 ERROR_FILE_NOT_FOUND

// Whether the hidden object file the enumerator stands on is a finished container that no
// writer holds. It is opened for reading as every stored object is (iGetObject), which
// fails while a writer has it open. A writer killed on the way leaves a file that is empty
// or has no header yet (it opens as an empty container, with no values), a header whose
// property region does not add up (the load fails), or a region written by the restorer's
// own flush before the storage's last values: so the region must load, hold the identifier
// of the file's name and the restorer's plug-in id (written by the store's last step), and
// the data region must lie inside the file.
bool IsFinishedContainer(hOBJECT storage, hOBJECT ptr) {
  tQWORD id = 0;
  if (HV_FAILED(ParseObjectFileName(ptr, &id))) return false;
  hOBJECT opened = nullptr;
  if (HV_FAILED(iGetObject(storage, &opened, id, 1, 0, nullptr))) return false;
  ObjRef container(opened, true);
  const PosIoSpTable* c = ObjTable<PosIoSpTable>(opened);

  tQWORD recorded = 0;
  tDWORD size = 0;
  // The first value read loads the whole region: its result is the load's.
  if (HV_FAILED(c->GetNamedProp(opened, &size, cNP_HV_ID, &recorded, sizeof(recorded))) ||
      size != sizeof(recorded) || recorded != id)
    return false;
  tDWORD pid = 0;
  if (HV_FAILED(c->GetNamedProp(opened, &size, cNP_HV_RESTORER_PID, &pid, sizeof(pid))) ||
      size != sizeof(pid) || pid == 0)
    return false;
  tQWORD data_size = 0;
  if (HV_FAILED(c->GetSize(opened, &data_size, 0))) return false;
  if (data_size != 0) {
    tBYTE last = 0;
    tDWORD got = 0;
    if (HV_FAILED(c->SeekRead(opened, &got, data_size - 1, &last, 1)) || got != 1) return false;
  }
  return true;
}

}  // namespace

bool IsEmptyObjectFile(hOBJECT ptr) {
  tQWORD size = 0;
  return HV_SUCCEEDED(PropGet(ptr, nullptr, PROP_SIZE_Q, &size, sizeof(size))) && size == 0;
}

bool EntryVanished(hOBJECT ptr) {
  return PropGetDword(ptr, PROP_NATIVE_ERROR) == kNativeFileNotFound;
}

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
    tERROR step = PtrNext(ptr);
    for (; HV_SUCCEEDED(step); step = PtrNext(ptr)) {
      // Attributes that cannot be read could hide a file being written: the walk fails.
      tDWORD attributes = 0;
      step = PropGet(ptr, nullptr, PROP_ATTRIBUTES, &attributes, sizeof(attributes));
      if (HV_FAILED(step) && EntryVanished(ptr)) continue;  // removed since the listing
      if (HV_FAILED(step)) break;
      if (IsEmptyObjectFile(ptr)) continue;
      if (attributes & FILE_ATTR_HIDDEN) {
        // Still being written, or left torn by a writer that is gone: skipped and kept
        // hidden. Only a finished container is made visible again.
        if (!IsFinishedContainer(storage, ptr)) continue;
        PropSetDword(ptr, PROP_ATTRIBUTES, attributes & ~FILE_ATTR_HIDDEN);
      }
      total_size += PropGetQword(ptr, PROP_SIZE_Q);
      ++count;
      if (attributes & FILE_ATTR_SYSTEM) ++system_count;
      if (attributes & FILE_ATTR_READONLY) ++read_only_count;
    }
    // Only the end of the folder ends the walk; a step that failed before it leaves the
    // counts as they were, for they would miss files.
    if (step == ERR_END_OF_LIST) {
      StoreRelaxed(d->m_nCount, count);
      StoreRelaxed(d->m_nSystemCount, system_count);
      StoreRelaxed(d->m_nReadOnlyCount, read_only_count);
      StoreRelaxed(d->m_nTotalSize, total_size);
      result = errOK;
    } else {
      result = step;
    }
    StoreRelaxed(d->m_nCursor, kCursorLost);  // the walk moved the enumerator
  }
  Trace(storage, kTraceInfo, "hv\tcCOUNT_REFRESH: Total(%u), TotalSize(%I64u)", count, total_size);
  if (HV_FAILED(result))
    Trace(storage, kTraceFailure, "hv\tHVStorage::iRefreshCounters failed with %terr", result);
  return result;
}

}  // namespace hv
