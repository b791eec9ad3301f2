// Registration of PosIO_SP: internal table, external table of SlotForwarders, property rows
// and object data size.
#include "container/posio_sp.h"

#include "host/registration.h"
#include "host/slot_forwarder.h"
#include "host/trace.h"

namespace hv {
namespace {

#define HV_NOT_YET(member) NotImplementedYet<decltype(PosIoSpTable::member)>::Run

// The data and named-property methods are not written yet: every slot holds a routine that
// returns ERR_NOT_IMPLEMENTED until then.
const PosIoSpTable kMethods = {
    HV_NOT_YET(SeekRead),     HV_NOT_YET(SeekWrite),    HV_NOT_YET(GetSize),
    HV_NOT_YET(SetSize),      HV_NOT_YET(Flush),        HV_NOT_YET(Seek),
    HV_NOT_YET(Read),         HV_NOT_YET(Write),        HV_NOT_YET(GetNamedProp),
    HV_NOT_YET(SetNamedProp), HV_NOT_YET(DeleteNamedProp), HV_NOT_YET(EnumNamedProp),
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

const char kComment[] = "";

// The rows served by constants and plain fields. The rows served by get and set routines
// (PROP_NAME, PROP_PATH, PROP_FULL_NAME, PROP_OPEN_MODE, PROP_ACCESS_MODE,
// pgOBJECT_DELETE_ON_CLOSE, PROP_FEATURE_MASK, PROP_ATTRIBUTES, PROP_SCRAMBLE_MODE,
// PROP_SCRAMBLE_KEY) join, in their places, with those routines.
const PropertyRow kRows[] = {
    ConstRow(PROP_INTERFACE_VERSION, 1, 4),
    ConstBytesRow(PROP_INTERFACE_COMMENT, kComment, sizeof(kComment)),
    FieldRow(PROP_OBJECT_TAG, offsetof(PosIoSpData, m_nTag), sizeof(tDWORD), pfFIELD | pfFIELD_WRITE),
    FieldRow(PROP_BASE_IO, offsetof(PosIoSpData, m_hBaseObject), sizeof(hOBJECT), pfFIELD),
    ConstRow(PROP_HOST_BYTE, 0, 1),
    ConstRow(PROP_INTERFACE_COMPATIBILITY, IID_IO, 4),
    FieldRow(PROP_HASHED_IO, offsetof(PosIoSpData, m_hHashedIO), sizeof(hOBJECT),
             pfFIELD | pfFIELD_WRITE | pfAT_CREATION),
};

}  // namespace

const InternalTable& PosIO_SPInternalTable() { return kInternal; }
const PosIoSpTable& PosIO_SPMethods() { return kMethods; }

tERROR RegisterPosIO_SP(hOBJECT root) {
  tERROR result = RegisterModuleInterface(
      root, IID_POSIO_SP, PID_HV, &kInternal, kSlotForwarderTable, kSlotForwarders, kRows,
      sizeof(kRows) / sizeof(kRows[0]), sizeof(PosIoSpData));
  if (HV_FAILED(result))
    Trace(root, kTraceRegistration, "hv\tPosIO_SP(IID_POSIO_SP) was not registered [%terr]", result);
  return result;
}

}  // namespace hv
