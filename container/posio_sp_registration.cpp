// Registration of PosIO_SP: internal table, external table of SlotForwarders, property rows
// and object data size.
#include "container/posio_sp.h"

#include "container/posio_sp_internal.h"
#include "host/registration.h"
#include "host/slot_forwarder.h"
#include "host/trace.h"

namespace hv {
namespace {

// Ties the container's routines to the host: one table of interface methods for callers, one of
// life-cycle hooks for the kernel and one list of property rows. RegisterPosIO_SP hands them over
// together with the object data size, and ObjectNew later attaches the method table to each
// object. The tables are constants with static storage, because objects and the registration refer
// to them by address. The initialisers below are positional, so their order must match the members
// of PosIoSpTable.
const PosIoSpTable kMethods = {
    container::SeekRead,     container::SeekWrite,       container::GetSize,
    container::SetSize,      container::Flush,           container::Seek,
    container::Read,         container::Write,           container::GetNamedProp,
    container::SetNamedProp, container::DeleteNamedProp, container::EnumNamedProp,
};

// The construct flag is passed straight on, so this one hook serves whichever phase the host calls
// it for.
tERROR ObjectNew(hOBJECT obj, tBOOL construct) {
  return InstallInterfaceTable(obj, construct, &kMethods);
}

// The braces zero the whole table first, so a hook not assigned here stays null.
constexpr InternalTable MakeInternalTable() {
  InternalTable table{};
  table.ObjectNew = ObjectNew;
  table.ObjectInit = container::ObjectInit;
  table.ObjectInitDone = container::ObjectInitDone;
  table.ObjectPreClose = container::ObjectPreClose;
  table.MsgReceive = container::MsgReceive;
  return table;
}

const InternalTable kInternal = MakeInternalTable();

const char kComment[] = "";

// One get and one set routine serve every routine row and choose by property id. A new row
// therefore needs a branch there too, or it answers ERR_PROPERTY_NOT_FOUND. The scramble mode is
// read as a plain field but written through kSet, which checks its range.
constexpr tPROP_GET kGet = container::GetProperty;
constexpr tPROP_SET kSet = container::SetProperty;

// In registration order. The file properties reach the underlying IO through the get and
// set routines; the key and mode are the container's own.
const PropertyRow kRows[] = {
    ConstRow(PROP_INTERFACE_VERSION, 1, 4),
    ConstBytesRow(PROP_INTERFACE_COMMENT, kComment, sizeof(kComment)),
    RoutineRow(PROP_NAME, pfAT_CREATION, kGet, kSet),
    RoutineRow(PROP_PATH, pfAT_CREATION, kGet, kSet),
    FieldRow(PROP_OBJECT_TAG, offsetof(PosIoSpData, m_nTag), sizeof(tDWORD),
             pfFIELD | pfFIELD_WRITE),
    RoutineRow(PROP_FULL_NAME, pfAT_CREATION, kGet, kSet),
    RoutineRow(PROP_OPEN_MODE, pfREQUIRED | pfAT_CREATION, kGet, kSet),
    RoutineRow(PROP_ACCESS_MODE, 0, kGet, kSet),
    RoutineRow(pgOBJECT_DELETE_ON_CLOSE, 0, kGet, kSet),
    RoutineRow(PROP_FEATURE_MASK, 0, kGet, nullptr),
    FieldRow(PROP_BASE_IO, offsetof(PosIoSpData, m_hBaseObject), sizeof(hOBJECT), pfFIELD),
    ConstRow(PROP_HOST_BYTE, 0, 1),
    RoutineRow(PROP_ATTRIBUTES, 0, kGet, kSet),
    ConstRow(PROP_INTERFACE_COMPATIBILITY, IID_IO, 4),
    FieldRow(PROP_SCRAMBLE_MODE, offsetof(PosIoSpData, m_nScrambleMode), sizeof(tDWORD),
             pfFIELD | pfFIELD_WRITE | pfAT_CREATION, kSet),
    RoutineRow(PROP_SCRAMBLE_KEY, pfAT_CREATION, kGet, kSet),
    FieldRow(PROP_HASHED_IO, offsetof(PosIoSpData, m_hHashedIO), sizeof(hOBJECT),
             pfFIELD | pfFIELD_WRITE | pfAT_CREATION),
};
// Adding or removing a row stops the build until this number is changed with it.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 17, "PosIO_SP registers 17 property rows");

}  // namespace

const InternalTable& PosIO_SPInternalTable() { return kInternal; }
const PosIoSpTable& PosIO_SPMethods() { return kMethods; }

tERROR RegisterPosIO_SP(hOBJECT root) {
  tERROR result = RegisterModuleInterface(root, IID_POSIO_SP, PID_HV, &kInternal,
                                          kSlotForwarderTable, kSlotForwarders, kRows,
                                          sizeof(kRows) / sizeof(kRows[0]), sizeof(PosIoSpData));
  // A failure is traced and still returned, so the caller has to check the result.
  if (HV_FAILED(result))
    Trace(root, kTraceRegistration, "hv\tPosIO_SP(IID_POSIO_SP) was not registered [%terr]",
          result);
  return result;
}

}  // namespace hv
