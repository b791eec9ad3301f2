/*
 * Opens a stored container for reading, chooses the restorer plug-in by the id kept in it and
 * hands the container over to have the file written back. One result variable carries the first
 * failure past the later steps to the event and the leave trace, so only a null storage returns
 * without both.
 */
#include "storage/restore_object.h"

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "restorer/hv_restorer.h"
#include "storage/hv_storage.h"
#include "storage/open_object.h"
#include "storage/storage_event_record.h"

namespace hv {

tERROR RestoreObject(hOBJECT storage, tQWORD id, const char16_t* target, tDWORD flags) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::RestoreObject, id = %I64u", id);
  tERROR result = ERR_NOT_INITIALIZED;
  if (IsInitialized(storage)) {
    ObjRef container(nullptr, true);
    result = iGetObject(storage, &container.m_hObj, id, 1, 0, nullptr);
    if (HV_SUCCEEDED(result)) {
      // A container without the value was captured by this module's restorer.
      tPID pid = 0;
      // The result of this read is not checked: a missing value leaves pid at 0, which the next
      // test turns into PID_HV.
      ObjTable<PosIoSpTable>(container.m_hObj)
          ->GetNamedProp(container.m_hObj, nullptr, cNP_HV_RESTORER_PID, &pid, sizeof(pid));
      if (pid == 0) pid = PID_HV;
      ObjRef restorer(nullptr, true);
      result = ObjCreateQuick(storage, &restorer.m_hObj, IID_HVRESTORER, pid, 0);
      if (HV_SUCCEEDED(result))
        result = ObjTable<HVRestorerTable>(restorer.m_hObj)
                     ->RestoreObject(restorer.m_hObj, container.m_hObj, target, flags);
      // The restorer goes before the container it was given, and both go before the event is sent.
      restorer.Release();
    }
    container.Release();
  }
  SendStorageEvent(storage, msg_HV_RESTORED, id, result);
  Trace(storage, kTraceEnterLeave, "hv\tLeave HVStorage::RestoreObject, id = %I64u, res = %terr",
        id, result);
  return result;
}

}  // namespace hv
