// Registration of HVStorage: internal table, external table of SlotForwarders, property rows
// and object data size.
#include "storage/hv_storage.h"

#include <cstddef>

#include "host/registration.h"
#include "host/slot_forwarder.h"
#include "host/trace.h"
#include "storage/open_object.h"
#include "storage/storage_object.h"

namespace hv {
namespace {

#define HV_NOT_YET(member) NotImplementedYet<decltype(HVStorageTable::member)>::Run

// Storing, restoring, deleting, counting and updating information records are not written
// yet: their slots hold a routine that returns ERR_NOT_IMPLEMENTED until then.
const HVStorageTable kMethods = {
    HV_NOT_YET(StoreObject), HV_NOT_YET(RestoreObject),    HV_NOT_YET(DeleteObject),
    GetObject,               HV_NOT_YET(GetCount),         GetObjectByIndex,
    HV_NOT_YET(UpdateObjectInfo),
};

#undef HV_NOT_YET

tERROR ObjectNew(hOBJECT obj, tBOOL construct) {
  return InstallInterfaceTable(obj, construct, &kMethods);
}

constexpr InternalTable MakeInternalTable() {
  InternalTable table{};
  table.ObjectNew = ObjectNew;
  table.ObjectInit = StorageObjectInit;
  table.ObjectInitDone = StorageObjectInitDone;
  table.ObjectPreClose = StorageObjectPreClose;
  table.MsgReceive = StorageMsgReceive;
  return table;
}

const InternalTable kInternal = MakeInternalTable();

const char kComment[] = "HV";

const PropertyRow kRows[] = {
    ConstRow(PROP_INTERFACE_VERSION, 1, 4),
    ConstBytesRow(PROP_INTERFACE_COMMENT, kComment, sizeof(kComment)),
    FieldRow(PROP_HV_SIZE_LIMIT, offsetof(HVStorageData, m_nSizeLimit), sizeof(tQWORD), pfFIELD,
             SizeLimitSetter),
    RoutineRow(PROP_HV_FOLDER, pfREQUIRED | pfAT_CREATION, FolderGetter, FolderSetter),
    FieldRow(PROP_HV_USER_DWORD, offsetof(HVStorageData, m_nUserValue), sizeof(tDWORD),
             pfFIELD | pfFIELD_WRITE),
};

}  // namespace

const InternalTable& HVStorageInternalTable() { return kInternal; }
const HVStorageTable& HVStorageMethods() { return kMethods; }

tERROR RegisterHVStorage(hOBJECT root) {
  tERROR result = RegisterModuleInterface(root, IID_HV, PID_HV, &kInternal, kSlotForwarderTable,
                                          7, kRows, sizeof(kRows) / sizeof(kRows[0]),
                                          sizeof(HVStorageData));
  if (HV_FAILED(result))
    Trace(root, kTraceRegistration, "HV(IID_HV) was not registered [%terr]", result);
  return result;
}

}  // namespace hv
