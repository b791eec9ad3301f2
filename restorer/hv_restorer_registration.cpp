// Registration of HVRestorer: internal table, external table of SlotForwarders and property
// rows; the object data is empty.
#include "restorer/hv_restorer.h"

#include "host/registration.h"
#include "host/slot_forwarder.h"
#include "host/trace.h"

namespace hv {
namespace {

#define HV_NOT_YET(member) NotImplementedYet<decltype(HVRestorerTable::member)>::Run

// The restorer methods are not written yet: every slot holds a routine that returns
// ERR_NOT_IMPLEMENTED until then.
const HVRestorerTable kMethods = {
    HV_NOT_YET(RestoreObject),
    HV_NOT_YET(StoreObject),
    HV_NOT_YET(MakeObjectID),
};

#undef HV_NOT_YET

tERROR ObjectNew(hOBJECT obj, tBOOL construct) {
  return InstallInterfaceTable(obj, construct, &kMethods);
}

// A restorer keeps nothing of its own: creating and closing one has nothing to do.
tERROR ObjectInit(hOBJECT) { return errOK; }
tERROR ObjectPreClose(hOBJECT) { return errOK; }

constexpr InternalTable MakeInternalTable() {
  InternalTable table{};
  table.ObjectNew = ObjectNew;
  table.ObjectInit = ObjectInit;
  table.ObjectPreClose = ObjectPreClose;
  return table;
}

const InternalTable kInternal = MakeInternalTable();

const char kComment[] = "HVRestorer";

const PropertyRow kRows[] = {
    ConstRow(PROP_INTERFACE_VERSION, 1, 4),
    ConstBytesRow(PROP_INTERFACE_COMMENT, kComment, sizeof(kComment)),
};

// The restorer object has no data.
constexpr tDWORD kDataSize = 0;

}  // namespace

const InternalTable& HVRestorerInternalTable() { return kInternal; }
const HVRestorerTable& HVRestorerMethods() { return kMethods; }

tERROR RegisterHVRestorer(hOBJECT root) {
  tERROR result = RegisterModuleInterface(root, IID_HVRESTORER, PID_HV, &kInternal,
                                          kSlotForwarderTable, 3, kRows,
                                          sizeof(kRows) / sizeof(kRows[0]), kDataSize);
  if (HV_FAILED(result))
    Trace(root, kTraceRegistration, "hv\tHVRestorer(IID_HVRESTORER) was not registered [%terr]",
          result);
  return result;
}

}  // namespace hv
