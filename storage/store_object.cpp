/*
 * Stores a source object as a file in the storage folder, either by having a restorer capture it
 * into a new container or, for a container of this module, by copying its file. StoreObject checks
 * arguments and size, picks the path and, on the restorer path, lets FillContainer write the
 * values in a fixed order and flush them. Both paths share the storage's running total, which
 * changes under its exclusive lock and only while a size limit is set, and both mark the folder
 * changed once the work is over. A container is closed before its outcome is announced, unless the
 * caller receives it.
 */
#include "storage/store_object.h"

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "host/host_block.h"
#include "host/module_state.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "restorer/hv_restorer.h"
#include "storage/hv_storage.h"
#include "storage/object_file_name.h"
#include "storage/open_object.h"
#include "storage/storage_event_record.h"
#include "storage/storage_lock.h"

namespace hv {
namespace {

// The measuring and the writing call of Serialize pass the same flags, so that the size found by
// the first fits what the second writes.
constexpr tDWORD kSerializeFlags = 3;

const PosIoSpTable* Container(hOBJECT c) { return ObjTable<PosIoSpTable>(c); }

// Traces a failed step of the store with its message text; returns the result unchanged.
tERROR TraceStep(tERROR result, const char* text) {
  // Only failures are traced; a warning such as WARN_INFO_HANDLED passes through silently and
  // stays visible to the caller.
  if (HV_FAILED(result)) Trace(nullptr, kTraceFailure, "%s, err = %terr", text, result);
  return result;
}

// Adds size to the storage's total under the exclusive lock.
tERROR AddToTotal(HVStorageData* d, tQWORD size) {
  // The relaxed load and store are two separate steps, and the exclusive lock joins them into one.
  // Without it, two stores adding 10 and 20 to a total of 100 could both read 100 and leave 110 or
  // 120 instead of 130.
  StorageLock lock(d->m_hLock, kLockExclusive);
  if (!lock.held()) return lock.result();
  StoreRelaxed(d->m_nTotalSize, LoadRelaxed(d->m_nTotalSize) + size);
  return errOK;
}

// Writes "cNP_HV_INFO" (info serialised by the host) and then "cNP_HV_STORE_TIME" into the
// new container, tracing the failing step.
tERROR WriteInfoAndTime(hOBJECT storage, hOBJECT container, SerializableRecord* info) {
  hOBJECT root = RootObject();
  if (root == nullptr) return ERR_NOT_READY;
  tDWORD size = 0;
  // This first call has no buffer and only fills in size, which the block is then allocated with.
  tERROR result = TraceStep(
      Root(root)->Serialize(root, info, RECORD_TYPE_BASE, nullptr, 0, &size, kSerializeFlags),
      "hv\tHVStorage::StoreObject, failed to determine size of serialized object");
  HostBlock buffer(storage);
  if (HV_SUCCEEDED(result))
    result = TraceStep(buffer.Allocate(size), "hv\tHVStorage::StoreObject, failed to allocate");
  if (HV_SUCCEEDED(result))
    result = TraceStep(Root(root)->Serialize(root, info, RECORD_TYPE_BASE, buffer.get(), size,
                                             &size, kSerializeFlags),
                       "hv\tHVStorage::StoreObject, failed to serialize");
  if (HV_SUCCEEDED(result))
    result = TraceStep(
        Container(container)->SetNamedProp(container, nullptr, cNP_HV_INFO, buffer.get(), size),
        "hv\tHVStorage::StoreObject, failed to set cNP_HV_INFO property");
  buffer.Free();
  if (HV_FAILED(result)) return result;

  // Without the host's clock the store time cannot be written: the store fails rather than
  // keep a record without its time.
  tDATETIME now = 0;
  tCurrentTime current_time = CurrentTimeRoutine();
  if (current_time != nullptr) {
    current_time(&now);
    result = Container(container)->SetNamedProp(container, nullptr, cNP_HV_STORE_TIME, &now,
                                                sizeof(now));
  } else {
    result = ERR_UNEXPECTED;
  }
  // One trace covers both ways to fail here: no clock routine, and a value that could not be set.
  return TraceStep(result, "hv\tHVStorage::StoreObject, failed to set cNP_HV_STORE_TIME property");
}

// Steps 11 to 15 of a store through a restorer: fills and flushes the new container.
tERROR FillContainer(hOBJECT storage, hOBJECT restorer, tPID restorer_pid, hOBJECT source,
                     hOBJECT container, tQWORD id, SerializableRecord* info) {
  tERROR result =
      TraceStep(Container(container)->SetNamedProp(container, nullptr, cNP_HV_ID, &id, sizeof(id)),
                "hv\tHVStorage::StoreObject, failed to set cNP_HV_ID property");
  if (HV_FAILED(result)) return result;
  result = TraceStep(ObjTable<HVRestorerTable>(restorer)->StoreObject(restorer, source, container),
                     "hv\tHVStorage::StoreObject, failed to set store object");
  if (HV_FAILED(result)) return result;
  // Must be read now, because the next step overwrites result and the restorer's warning would be
  // lost.
  const bool info_handled = result == WARN_INFO_HANDLED;
  result = TraceStep(Container(container)->SetNamedProp(container, nullptr, cNP_HV_RESTORER_PID,
                                                        &restorer_pid, sizeof(restorer_pid)),
                     "hv\tHVStorage::StoreObject, failed to set cNP_HV_RESTORER_PID property");
  if (HV_FAILED(result)) return result;
  // The store time belongs to the information record: with a null info, or one the restorer has
  // handled, neither value is written here.
  if (info != nullptr && !info_handled) {
    result = WriteInfoAndTime(storage, container, info);
    if (HV_FAILED(result)) return result;
  }
  return TraceStep(Container(container)->Flush(container),
                   "hv\tHVStorage::StoreObject, failed to flush io");
}

}  // namespace

tERROR StoreObject(hOBJECT storage, hOBJECT source, tPID restorer_pid, SerializableRecord* info,
                   hOBJECT* out_container, tQWORD* out_id) {
  // Without a storage there is no object to trace or announce for, so this failure is only
  // returned.
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::StoreObject");
  // The source is tested first, so a null source on an uninitialised storage gives
  // ERR_INVALID_PARAMETER.
  tERROR result = source == nullptr        ? ERR_INVALID_PARAMETER
                  : IsInitialized(storage) ? errOK
                                           : ERR_NOT_INITIALIZED;
  if (HV_FAILED(result)) {
    SendStorageEvent(storage, msg_HV_STORED, 0, result);
    return result;
  }
  HVStorageData* d = StorageData(storage);

  // The size test, through a native enumerator standing on the source's file (only a
  // storage with a limit has one to make).
  ObjRef ptr(nullptr, true);
  // Read once and used again after the flush, so a limit changed during the store cannot split the
  // size test from the counting.
  const tQWORD limit = LoadRelaxed(d->m_nSizeLimit);
  if (limit != 0 && HV_FAILED(ObjCreateQuick(storage, &ptr.m_hObj, IID_OBJPTR, PID_NATIVE_IO, 0)))
    ptr.m_hObj = nullptr;
  // Compares the source's file alone with the limit, not the total plus the file: with a limit of
  // 1000, a file of 1000 passes and one of 1001 is refused.
  if (limit != 0 && ptr.m_hObj != nullptr && HV_SUCCEEDED(PositionObjPtrOn(ptr.m_hObj, source)) &&
      PropGetQword(ptr.m_hObj, PROP_SIZE_Q) > limit) {
    return ERR_STORAGE_FULL;
  }

  if (out_id != nullptr) *out_id = 0;
  if (out_container != nullptr) *out_container = nullptr;
  if (restorer_pid == 0) restorer_pid = PID_HV;

  // All three conditions are needed for the direct copy; the same container stored with another
  // restorer_pid goes through that restorer.
  if (restorer_pid == PID_HV && PropGetDword(source, PROP_PLUGIN_ID) == PID_HV &&
      PropGetDword(source, PROP_INTERFACE_ID) == IID_POSIO_SP) {
    return iStoreHVObject(storage, source, out_container, out_id, info);
  }

  tQWORD id = 0;
  {
    ObjRef restorer(nullptr, true);
    result = ObjCreateQuick(storage, &restorer.m_hObj, IID_HVRESTORER, restorer_pid, 0);
    if (HV_SUCCEEDED(result)) {
      tQWORD made = 0;
      result =
          ObjTable<HVRestorerTable>(restorer.m_hObj)->MakeObjectID(restorer.m_hObj, source, &made);
      if (HV_SUCCEEDED(result)) {
        // The identifier is given out as soon as it is known, so *out_id and the final event keep
        // it even when a later step fails.
        id = made;
        if (out_id != nullptr) *out_id = id;
      }
    }
    ObjRef container(nullptr, true);
    if (HV_SUCCEEDED(result)) result = iGetObject(storage, &container.m_hObj, id, 0, 1, nullptr);
    if (HV_SUCCEEDED(result) && container.m_hObj != nullptr) {
      result =
          FillContainer(storage, restorer.m_hObj, restorer_pid, source, container.m_hObj, id, info);
      if (HV_FAILED(result)) {
        // Only marks the file; it goes when the container is closed by the Release below.
        PropSetBool(container.m_hObj, pgOBJECT_DELETE_ON_CLOSE, 1);
        Trace(storage, kTraceEnterLeave,
              "hv\tHVStorage::StoreObject pgOBJECT_DELETE_ON_CLOSE is set");
      } else if (limit != 0 && ptr.m_hObj != nullptr) {
        // Moves the enumerator from the source to the new file, whose size differs because it also
        // holds the container's header and values. This has to follow the flush in FillContainer,
        // so that the complete file is measured.
        result = PositionObjPtrOn(ptr.m_hObj, container.m_hObj);
        if (HV_SUCCEEDED(result)) result = AddToTotal(d, PropGetQword(ptr.m_hObj, PROP_SIZE_Q));
      }
      if (HV_SUCCEEDED(result) && out_container != nullptr) {
        *out_container = container.m_hObj;
        container.m_hObj = nullptr;  // handed over: the caller closes it
      }
    }
    // Closed before the event is sent, so that listeners hear of a failed store's file being
    // deleted before they get msg_HV_STORED.
    container.Release();
    restorer.Release();
  }

  // The folder changed: the next count counts again, and an enumeration under way finds its
  // position again.
  MarkFolderChanged(d);
  SendStorageEvent(storage, msg_HV_STORED, id, result);
  Trace(storage, kTraceEnterLeave, "hv\tLeave HVStorage::StoreObject res = %terr", result);
  return result;
}

// Builds the target path from the folder and the source's own name, then copies with an enumerator
// placed on the source. Each step runs only if those before it succeeded. Note that info comes
// last here, unlike in StoreObject.
tERROR iStoreHVObject(hOBJECT storage, hOBJECT source, hOBJECT* out_container, tQWORD* out_id,
                      SerializableRecord* info) {
  if (storage == nullptr || source == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::iStoreHVObject");
  HVStorageData* d = StorageData(storage);
  ObjRef target(nullptr, true);
  ObjRef ptr(nullptr, true);
  tQWORD id = 0;
  // Done first, so a source whose name gives no identifier fails before anything is copied.
  tERROR result = ParseObjectFileName(source, &id);
  if (HV_SUCCEEDED(result))
    result = ObjCreateQuick(storage, &target.m_hObj, IID_STRING, PID_ANY, 0);
  if (HV_SUCCEEDED(result)) {
    // The shared lock covers only the reading of the folder path; it is released before the copy
    // starts.
    StorageLock lock(d->m_hLock, kLockShared);
    result = lock.result();
    if (lock.held())
      result = Str(target.m_hObj)
                   ->ImportFromString(target.m_hObj, nullptr, d->m_hFolderPath, STR_RANGE_ALL);
  }
  if (HV_SUCCEEDED(result)) result = Str(target.m_hObj)->EnsureTrailingSeparator(target.m_hObj, 0);
  if (HV_SUCCEEDED(result))
    result = Str(target.m_hObj)->AppendFromProp(target.m_hObj, nullptr, source, PROP_NAME);
  if (HV_SUCCEEDED(result))
    result = ObjCreateQuick(storage, &ptr.m_hObj, IID_OBJPTR, PID_NATIVE_IO, 0);
  if (HV_SUCCEEDED(result)) result = PositionObjPtrOn(ptr.m_hObj, source);
  if (HV_SUCCEEDED(result)) result = PtrCopy(ptr.m_hObj, target.m_hObj, 1);
  // Needs the copy in place, since the update opens the stored object by its identifier.
  if (HV_SUCCEEDED(result) && info != nullptr)
    result = ObjTable<HVStorageTable>(storage)->UpdateObjectInfo(storage, id, info);

  MarkFolderChanged(d);

  if (HV_SUCCEEDED(result)) {
    if (out_id != nullptr) *out_id = id;
    // Opened only after the update, which opens and closes the same object for writing itself.
    // *out_id is already set and remains so if this fails.
    if (out_container != nullptr) result = iGetObject(storage, out_container, id, 1, 1, nullptr);
  }
  if (HV_SUCCEEDED(result) && LoadRelaxed(d->m_nSizeLimit) != 0) {
    // The enumerator still stands on the source's file, of the copy's size.
    tERROR added = AddToTotal(d, PropGetQword(ptr.m_hObj, PROP_SIZE_Q));
    (void)added;  // the copy is stored; a lock failure only leaves the total behind
  }
  if (HV_SUCCEEDED(result)) SendStorageEvent(storage, msg_HV_STORED, id, result);
  Trace(storage, kTraceEnterLeave, "hv\tLeave HVStorage::iStoreHVObject res = %terr", result);
  return result;
}

}  // namespace hv
