/*
 * Builds a container on a stored object's file, completes it, and either hands it to the caller or
 * closes it again. Opens of both kinds run through iGetObject, a chain of create, configure,
 * complete and optional record read in which the first failure skips the rest. GetObject adds
 * tracing around it, while GetObjectByIndex first walks the folder enumerator to turn a position
 * into an identifier. The storage's lock guards the folder path, and in the index walk it keeps
 * the enumerator and the m_nCursor position in step.
 */
#include "storage/open_object.h"
#include "host/host_block.h"

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "host/module_state.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "storage/hv_storage.h"
#include "storage/object_file_name.h"
#include "storage/recount.h"
#include "storage/scramble_key.h"
#include "storage/storage_lock.h"

namespace hv {
namespace {

const PosIoSpTable* Container(hOBJECT c) { return ObjTable<PosIoSpTable>(c); }

// Fills *info from the container's "cNP_HV_INFO" value: its size, a block of that size on
// the storage, the value, then the host's Deserialize. The first failure is returned.
tERROR ReadInfoRecord(hOBJECT storage, hOBJECT container, SerializableRecord* info) {
  tDWORD size = 0;
  // Called without a buffer this gives only the size, so the second call can read into a block of
  // that length.
  tERROR result = Container(container)->GetNamedProp(container, &size, cNP_HV_INFO, nullptr, 0);
  if (HV_FAILED(result)) return result;
  HostBlock buffer(storage);
  result = buffer.Allocate(size);
  if (HV_FAILED(result)) return result;
  result = Container(container)->GetNamedProp(container, &size, cNP_HV_INFO, buffer.get(), size);
  if (HV_FAILED(result)) return result;
  hOBJECT root = RootObject();
  if (root == nullptr) return ERR_NOT_READY;
  // Deserialize takes the address of a record pointer; this one points at the caller's record,
  // which is therefore filled in place.
  SerializableRecord* record = info;
  tDWORD used = 0;
  return Root(root)->Deserialize(root, &record, buffer.get(), size, &used);
}

// The container's configuration before ObjCreateDone: folder, name, modes, key.
tERROR ConfigureContainer(hOBJECT storage, hOBJECT container, tQWORD id, tBOOL existing,
                          tBOOL writable) {
  HVStorageData* d = StorageData(storage);
  tERROR result;
  {
    // The hold ends once the path is in the container, before the other properties are set. Coming
    // from GetObjectByIndex, this is a nested entry under an exclusive hold.
    StorageLock lock(d->m_hLock, kLockExclusive);
    if (!lock.held()) return lock.result();
    result = Str(d->m_hFolderPath)
                 ->ExportToProp(d->m_hFolderPath, nullptr, STR_RANGE_ALL, container, PROP_PATH);
  }
  // Each step runs only if those before it succeeded, so result keeps the first failure; closing
  // the half-built container is left to iGetObject.
  if (HV_SUCCEEDED(result)) result = SetContainerName(storage, container, id);
  if (HV_SUCCEEDED(result))
    result = PropSetDword(container, PROP_OPEN_MODE, StoredObjectOpenMode(existing, writable));
  if (HV_SUCCEEDED(result))
    result = PropSetDword(container, PROP_ACCESS_MODE, StoredObjectAccessMode(writable));
  if (HV_SUCCEEDED(result))
    result = PropSet(container, nullptr, PROP_SCRAMBLE_KEY, kScrambleKey, kScrambleKeyLength);
  if (HV_SUCCEEDED(result)) result = PropSetDword(container, PROP_SCRAMBLE_MODE, SCRAMBLE_XOR);
  return result;
}

}  // namespace

tDWORD StoredObjectOpenMode(tBOOL existing, tBOOL writable) {
  // The parts share no bits: existing and read-only gives 0x40 | 0x1 = 0x41, existing and writable
  // 0x71, new and writable 0x72.
  return 0x40 | (existing ? 0x1 : 0x2) | (writable ? 0x30 : 0);
}

tDWORD StoredObjectAccessMode(tBOOL writable) { return writable ? ACCESS_READ_WRITE : ACCESS_READ; }

tERROR iGetObject(hOBJECT storage, hOBJECT* out, tQWORD id, tBOOL existing, tBOOL writable,
                  SerializableRecord* info) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::iGetObject, id = %I64u", id);
  if (!IsInitialized(storage)) return ERR_NOT_INITIALIZED;
  HVStorageData* d = StorageData(storage);

  if (writable) {
    // The shared hold must end with this block, because ConfigureContainer enters the same lock
    // exclusively. If the lock cannot be entered, the preparation is skipped and the open still
    // goes on.
    if (tPrepareFolder prepare = PrepareFolderRoutine()) {
      // The path string is read here; the folder setter may write it on another thread.
      StorageLock lock(d->m_hLock, kLockShared);
      if (lock.held()) prepare(d->m_hFolderPath);
    }
  }

  // Holds the container until the handover below, so a failure at any step leaves one place that
  // closes it.
  ObjRef container(nullptr, true);
  tERROR result = ObjCreate(storage, &container.m_hObj, IID_POSIO_SP, PID_HV, 0);
  if (HV_SUCCEEDED(result))
    result = ConfigureContainer(storage, container.m_hObj, id, existing, writable);
  // The object file is opened here, so the path, name, modes and key must be set before it and the
  // record can be read only after it.
  if (HV_SUCCEEDED(result)) result = ObjCreateDone(container.m_hObj);
  if (HV_SUCCEEDED(result) && info != nullptr)
    result = ReadInfoRecord(storage, container.m_hObj, info);

  // A successful open without out also takes the else branch: the container is closed and the
  // result stays a success.
  if (HV_SUCCEEDED(result) && out != nullptr) {
    *out = container.m_hObj;
    container.m_hObj = nullptr;  // handed over: the caller closes it
  } else {
    container.Release();
    if (out != nullptr) *out = nullptr;
  }
  Trace(storage, kTraceEnterLeave, "hv\tLeave HVStorage::iGetObject, id = %I64u, res = %terr", id,
        result);
  return result;
}

tERROR GetObject(hOBJECT storage, hOBJECT* out, tQWORD id, tBOOL writable,
                 SerializableRecord* info) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::GetObject, id = %I64u", id);
  // With existing set to 1, an identifier that has no file fails instead of creating one.
  tERROR result = iGetObject(storage, out, id, 1, writable, info);
  Trace(storage, kTraceEnterLeave, "hv\tLeave HVStorage::GetObject, id = %I64u, res = %terr", id,
        result);
  return result;
}

tERROR GetObjectByIndex(hOBJECT storage, hOBJECT* out, tQWORD* out_id, tDWORD index, tBOOL writable,
                        SerializableRecord* info) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::GetObjectByIndex, index = %u", index);
  if (out == nullptr && out_id == nullptr && info == nullptr) return ERR_INVALID_PARAMETER;
  // Cast to unsigned, kCursorLost (-2) is 0xFFFFFFFE, so this refuses the values of both markers.
  if (index >= static_cast<tDWORD>(kCursorLost)) return ERR_INVALID_PARAMETER;
  if (!IsInitialized(storage)) return ERR_NOT_INITIALIZED;
  HVStorageData* d = StorageData(storage);
  if (out != nullptr) *out = nullptr;

  tERROR result;
  {
    StorageLock lock(d->m_hLock, kLockExclusive);
    result = lock.result();
    if (lock.held()) {
      hOBJECT ptr = d->m_hFolderPtr;
      // As unsigned values the markers exceed any accepted index, so this one test covers a step
      // backwards and a cursor without a position.
      if (index < static_cast<tDWORD>(LoadRelaxed(d->m_nCursor))) {
        // Stored before the reset is tried: if that fails, the cursor is still a marker and the
        // next call resets again.
        StoreRelaxed(d->m_nCursor, kCursorReset);
        result = PtrReset(ptr);
      }
      // The cursor is the index of the last counted file, so asking for the same index again takes
      // no step.
      while (HV_SUCCEEDED(result) && index != static_cast<tDWORD>(LoadRelaxed(d->m_nCursor))) {
        result = PtrNext(ptr);
        if (HV_FAILED(result)) {
          StoreRelaxed(d->m_nCursor, kCursorLost);
          break;
        }
        // Attributes that cannot be read could hide a file being written: that is the result.
        tDWORD attributes = 0;
        result = PropGet(ptr, nullptr, PROP_ATTRIBUTES, &attributes, sizeof(attributes));
        if (HV_FAILED(result) && EntryVanished(ptr)) {
          result = errOK;  // removed since the listing: passed by, as the recount does
          continue;
        }
        if (HV_FAILED(result)) {
          // The enumerator has moved but the cursor has not; marking it lost makes the next call
          // start from the first file.
          StoreRelaxed(d->m_nCursor, kCursorLost);
          break;
        }
        // Being written, left torn by a writer that is gone, or still empty (a writer creates
        // its file and hides it before it writes): not a stored object, as the recount says.
        if ((attributes & FILE_ATTR_HIDDEN) || IsEmptyObjectFile(ptr)) continue;
        // Added as unsigned, the reset marker 0xFFFFFFFF wraps to 0 for the first counted file.
        StoreRelaxed(d->m_nCursor,
                     static_cast<int32_t>(static_cast<tDWORD>(LoadRelaxed(d->m_nCursor)) + 1));
      }
      tQWORD id = 0;
      // A name that does not parse leaves the cursor on this file, so other indexes still work.
      if (HV_SUCCEEDED(result)) result = ParseObjectFileName(ptr, &id);
      if (HV_SUCCEEDED(result) && out_id != nullptr) *out_id = id;
      if (HV_SUCCEEDED(result) && (out != nullptr || info != nullptr))
        result = iGetObject(storage, out, id, 1, writable, info);
    }
  }
  Trace(storage, kTraceEnterLeave, "hv\tLeave HVStorage::GetObjectByIndex, index = %u, res = %terr",
        index, result);
  return result;
}

}  // namespace hv
