// Registration of HVStorage: internal table, external table of SlotForwarders, property rows
// and object data size.
#include "storage/hv_storage.h"

#include <cstddef>

#include "host/registration.h"
#include "host/slot_forwarder.h"
#include "host/trace.h"
#include "storage/counters.h"
#include "storage/delete_object.h"
#include "storage/open_object.h"
#include "storage/restore_object.h"
#include "storage/storage_object.h"
#include "storage/store_object.h"

namespace hv {
namespace {

// The position is the slot number, from 0 for StoreObject to 6 for UpdateObjectInfo, and has to
// follow the member order of HVStorageTable. ObjectNew passes on the table's address, hence the
// static lifetime.
const HVStorageTable kMethods = {
    StoreObject, RestoreObject,    DeleteObject,     GetObject,
    GetCount,    GetObjectByIndex, UpdateObjectInfo,
};

tERROR ObjectNew(hOBJECT obj, tBOOL construct) {
  return InstallInterfaceTable(obj, construct, &kMethods);
}

// Entries are set by name, so the member order of InternalTable does not matter here; those not
// named keep their value-initialised state.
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

// The size limit is read straight from its field but written through SizeLimitSetter, while the
// user value has pfFIELD_WRITE and no setter. The folder goes through routines both ways. The
// comment's size includes its NUL, 3 bytes for "HV".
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
  // The 7 has to grow with HVStorageTable, whereas the row count and the data size follow their
  // definitions.
  tERROR result =
      RegisterModuleInterface(root, IID_HV, PID_HV, &kInternal, kSlotForwarderTable, 7, kRows,
                              sizeof(kRows) / sizeof(kRows[0]), sizeof(HVStorageData));
  if (HV_FAILED(result))
    Trace(root, kTraceRegistration, "HV(IID_HV) was not registered [%terr]", result);
  return result;
}

}  // namespace hv
