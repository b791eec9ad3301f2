// UpdateObjectInfo: replaces the information record of a stored object.
#include "container/posio_sp.h"
#include "container/value_names.h"
#include "host/host_block.h"
#include "host/module_state.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "storage/hv_storage.h"
#include "storage/open_object.h"
#include "storage/storage_event_record.h"
#include "storage/storage_lock.h"
#include "storage/store_object.h"

namespace hv {

tERROR UpdateObjectInfo(hOBJECT storage, tQWORD id, SerializableRecord* info) {
  if (storage == nullptr) return ERR_INVALID_PARAMETER;
  Trace(storage, kTraceEnterLeave, "hv\tEnter HVStorage::UpdateObjectInfo, id = %I64u", id);
  tERROR result = info == nullptr ? ERR_INVALID_PARAMETER : errOK;
  {
    ObjRef container(nullptr, true);
    if (HV_SUCCEEDED(result)) result = iGetObject(storage, &container.m_hObj, id, 1, 1, nullptr);
    if (HV_SUCCEEDED(result)) {
      hOBJECT root = RootObject();
      const PosIoSpTable* c = ObjTable<PosIoSpTable>(container.m_hObj);
      tDWORD size = 0;
      HostBlock buffer(storage);
      result = root == nullptr
                   ? ERR_NOT_READY
                   : Root(root)->Serialize(root, info, RECORD_TYPE_BASE, nullptr, 0, &size, 3);
      if (HV_SUCCEEDED(result)) result = buffer.Allocate(size);
      if (HV_SUCCEEDED(result))
        result = Root(root)->Serialize(root, info, RECORD_TYPE_BASE, buffer.get(), size, &size, 3);
      if (HV_SUCCEEDED(result))
        result = c->SetNamedProp(container.m_hObj, nullptr, cNP_HV_INFO, buffer.get(), size);
      buffer.Free();
      if (HV_SUCCEEDED(result)) result = c->Flush(container.m_hObj);
    }
    // The file was hidden while it was open for writing, so a recount or a get by index
    // meanwhile passed it by: the next ones read the folder again.
    const bool was_open = container.m_hObj != nullptr;
    container.Release();
    if (was_open) MarkFolderChanged(StorageData(storage));
  }
  SendStorageEvent(storage, msg_HV_INFO_UPDATED, id, result);
  Trace(storage, kTraceEnterLeave, "hv\tLeave HVStorage::UpdateObjectInfo, id = %I64u, res = %terr",
        id, result);
  return result;
}

}  // namespace hv
