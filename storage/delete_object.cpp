#include "storage/delete_object.h"

#include "host/obj_ref.h"
#include "host/trace.h"
#include "storage/hv_storage.h"
#include "storage/object_file_name.h"
#include "storage/storage_event_record.h"
#include "storage/storage_lock.h"

namespace hv {

tERROR cIOObj::Open(hOBJECT parent, hOBJECT path) {
  if (parent == nullptr || path == nullptr) return m_nResult = ERR_INVALID_PARAMETER;
  m_nResult = ObjCreate(parent, &m_hIO, IID_IO, PID_NATIVE_IO, 0);
  if (HV_SUCCEEDED(m_nResult))
    m_nResult = Str(path)->ExportToProp(path, nullptr, STR_RANGE_ALL, m_hIO, PROP_FULL_NAME);
  if (HV_SUCCEEDED(m_nResult)) m_nResult = PropSetDword(m_hIO, PROP_OPEN_MODE, OPEN_EXISTING_ONLY);
  if (HV_SUCCEEDED(m_nResult)) m_nResult = PropSetDword(m_hIO, PROP_ACCESS_MODE, ACCESS_READ_WRITE);
  if (HV_SUCCEEDED(m_nResult)) m_nResult = ObjCreateDone(m_hIO);
  return m_nResult;
}

tERROR cIOObj::Close() {
  tERROR result = errOK;
  if (m_bOwned && m_hIO != nullptr) result = ObjClose(m_hIO);
  m_hIO = nullptr;
  return result;
}

namespace {

// Steps 3 to 8 of a delete: the object file's full path, opened as a plain file, its size,
// delete-on-close, the close that removes it. *size gets the file's size.
//
// The exclusive lock is held from reading the folder path to the close: the IO gives the
// file up before it removes it, so a second delete of the same object could open the file
// in between and report a removal that the first one made. Under the lock the second delete
// opens after the file is gone and fails as a missing object.
tERROR RemoveObjectFile(hOBJECT storage, tQWORD id, tQWORD* size) {
  HVStorageData* d = StorageData(storage);
  ObjRef path(nullptr, true);
  ObjRef name(nullptr, true);
  tERROR result = ObjCreateQuick(storage, &path.m_hObj, IID_STRING, PID_ANY, 0);
  if (HV_SUCCEEDED(result)) result = ObjCreateQuick(storage, &name.m_hObj, IID_STRING, PID_ANY, 0);
  if (HV_SUCCEEDED(result)) result = FormatObjectFileName(id, name.m_hObj);
  if (HV_FAILED(result)) return result;
  StorageLock lock(d->m_hLock, kLockExclusive);
  if (!lock.held()) return lock.result();
  result =
      Str(path.m_hObj)->ImportFromString(path.m_hObj, nullptr, d->m_hFolderPath, STR_RANGE_ALL);
  if (HV_SUCCEEDED(result)) result = Str(path.m_hObj)->EnsureTrailingSeparator(path.m_hObj, 0);
  if (HV_SUCCEEDED(result))
    result = Str(path.m_hObj)->AppendFromString(path.m_hObj, nullptr, name.m_hObj, STR_RANGE_ALL);
  if (HV_FAILED(result)) return result;

  cIOObj io;
  result = io.Open(storage, path.m_hObj);
  if (HV_FAILED(result)) {
    Trace(storage, kTraceFailure,
          "hv\tHVStorage::DeleteObject, id = %I64u, cIOObj open file for r/w failed: %terr", id,
          result);
    return result;
  }
  result = IoGetSize(io.m_hIO, size, 0);
  if (HV_FAILED(result)) {
    Trace(storage, kTraceFailure,
          "hv\tHVStorage::DeleteObject, id = %I64u, hDiskIo->GetSize() failed: %terr", id, result);
    return result;
  }
  result = PropSetBool(io.m_hIO, pgOBJECT_DELETE_ON_CLOSE, 1);
  if (HV_FAILED(result)) {
    Trace(storage, kTraceFailure,
          "hv\tHVStorage::DeleteObject, id = %I64u, hDiskIo->set_pgOBJECT_DELETE_ON_CLOSE() "
          "failed: %terr",
          id, result);
    return result;
  }
  result = io.Close();
  if (HV_FAILED(result)) {
    Trace(storage, kTraceFailure,
          "hv\tHVStorage::DeleteObject, id = %I64u, hDiskIo.clean() failed (delete_on_close=1): "
          "%terr",
          id, result);
  }
  return result;
}

}  // namespace

tERROR DeleteObject(hOBJECT storage, tQWORD id) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::DeleteObject, id = %I64u", id);
  tERROR result = ERR_NOT_INITIALIZED;
  if (IsInitialized(storage)) {
    HVStorageData* d = StorageData(storage);
    tQWORD size = 0;
    result = RemoveObjectFile(storage, id, &size);
    if (HV_SUCCEEDED(result) && LoadRelaxed(d->m_nSizeLimit) != 0) {
      StorageLock lock(d->m_hLock, kLockExclusive);
      if (lock.held()) {
        // A file that was never counted (hidden at the recount) must not take the total
        // below zero, where it would read as more than 4 GiB.
        const tQWORD total = LoadRelaxed(d->m_nTotalSize);
        StoreRelaxed(d->m_nTotalSize, total > size ? total - size : tQWORD{0});
      }
    }
    // The folder changed: the next count counts again, so counts never include the
    // deleted object, and the next get by index reads the folder again rather than stand on
    // the deleted file.
    if (HV_SUCCEEDED(result)) MarkFolderChanged(d);
  }
  if (HV_SUCCEEDED(result)) SendStorageEvent(storage, msg_OBJECT_DELETING, id, result);
  Trace(storage, kTraceEnterLeave, "hv\tLeave HVStorage::DeleteObject, id = %I64u, res = %terr", id,
        result);
  return result;
}

}  // namespace hv
