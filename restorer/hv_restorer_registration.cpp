// Registration of HVRestorer: internal table, external table of SlotForwarders and property
// rows; the object data is empty.
#include "restorer/hv_restorer.h"

#include "host/registration.h"
#include "host/slot_forwarder.h"
#include "host/trace.h"

namespace hv {
namespace {

// The methods are called by the host on behalf of any client: no exception may leave them.
tERROR RestoreObjectEntry(hOBJECT obj, hOBJECT container, const char16_t* target,
                          tDWORD replace) noexcept {
  try {
    return restorer::RestoreObject(obj, container, target, replace);
  } catch (...) {
    return ERR_UNEXPECTED;
  }
}

tERROR StoreObjectEntry(hOBJECT obj, hOBJECT source, hOBJECT container) noexcept {
  try {
    return restorer::StoreObject(obj, source, container);
  } catch (...) {
    return ERR_UNEXPECTED;
  }
}

tERROR MakeObjectIDEntry(hOBJECT obj, hOBJECT object, tQWORD* out_id) noexcept {
  try {
    return restorer::MakeObjectID(obj, object, out_id);
  } catch (...) {
    return ERR_UNEXPECTED;
  }
}

const HVRestorerTable kMethods = {
    RestoreObjectEntry,
    StoreObjectEntry,
    MakeObjectIDEntry,
};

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
  tERROR result =
      RegisterModuleInterface(root, IID_HVRESTORER, PID_HV, &kInternal, kSlotForwarderTable, 3,
                              kRows, sizeof(kRows) / sizeof(kRows[0]), kDataSize);
  if (HV_FAILED(result))
    Trace(root, kTraceRegistration, "hv\tHVRestorer(IID_HVRESTORER) was not registered [%terr]",
          result);
  return result;
}

}  // namespace hv
