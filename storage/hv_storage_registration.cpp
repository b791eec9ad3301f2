// Registration of HVStorage: internal table, external table of SlotForwarders, property rows
// and object data size.
#include "storage/hv_storage.h"

#include <cstddef>

#include "host/registration.h"
#include "host/slot_forwarder.h"
#include "host/trace.h"

namespace hv {
namespace {

#define HV_NOT_YET(member) NotImplementedYet<decltype(HVStorageTable::member)>::Run

// The storage methods are not written yet: every slot holds a routine that returns
// ERR_NOT_IMPLEMENTED until then.
const HVStorageTable kMethods = {
    HV_NOT_YET(StoreObject), HV_NOT_YET(RestoreObject),    HV_NOT_YET(DeleteObject),
    HV_NOT_YET(GetObject),   HV_NOT_YET(GetCount),         HV_NOT_YET(GetObjectByIndex),
    HV_NOT_YET(UpdateObjectInfo),
};

#undef HV_NOT_YET

tERROR ObjectNew(hOBJECT obj, tBOOL construct) {
  return InstallInterfaceTable(obj, construct, &kMethods);
}

// ObjectInit, ObjectInitDone, ObjectPreClose and MsgReceive join when they are written.
constexpr InternalTable MakeInternalTable() {
  InternalTable table{};
  table.ObjectNew = ObjectNew;
  return table;
}

const InternalTable kInternal = MakeInternalTable();

const char kComment[] = "HV";

// The rows served by constants and plain fields. PROP_HV_SIZE_LIMIT (a field with its setter)
// and PROP_HV_FOLDER (getter and setter) join, in their places, with those routines.
const PropertyRow kRows[] = {
    ConstRow(PROP_INTERFACE_VERSION, 1, 4),
    ConstBytesRow(PROP_INTERFACE_COMMENT, kComment, sizeof(kComment)),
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
