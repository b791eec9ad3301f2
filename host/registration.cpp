/*
 * Registers interfaces with the host and prepares new objects of them. RegisterModuleInterface
 * adds the module's fixed subtype, version, vendor and flags to each registration.
 * InstallInterfaceTable gives an object its method table and, for the time being, a system table
 * whose entries just return fixed values.
 */
#include "host/registration.h"

namespace hv {
namespace {

tQWORD ReturnZero() { return 0; }
tQWORD ReturnQwordZero() { return 0; }  // entry 5: a 64-bit 0
tQWORD ReturnFalse() { return 0; }      // entry 68: a one-byte false
// The cast to tDWORD stops the negative code from being sign-extended: the upper 32 bits are zero
// and the lower half holds the code.
tQWORD ReturnNotImplemented() { return static_cast<tDWORD>(ERR_NOT_IMPLEMENTED); }

constexpr tDEFAULT_ENTRY Z = ReturnZero;
constexpr tDEFAULT_ENTRY N = ReturnNotImplemented;

}  // namespace

// Position is the slot number, so an entry added or dropped in the middle would shift all later
// ones.
const tDEFAULT_ENTRY DefaultSystemTable[kDefaultSystemTableEntries] = {
    N, Z, Z,           Z, Z, ReturnQwordZero,
    N, N, N,           N,  // 0-9
    N, N, N,           Z, Z, Z,
    N, N, N,           N,  // 10-19
    N, N, N,           N, N, N,
    N, Z, N,           N,  // 20-29
    N, N, N,           N, N, N,
    N, N, N,           N,  // 30-39
    N, N, N,           N, N, N,
    N, N, N,           N,  // 40-49
    N, N, N,           N, N, N,
    N, N, N,           N,  // 50-59
    N, N, Z,           Z, N, N,
    N, N, ReturnFalse, N,  // 60-69
    N, N, N,           N, N, N,
    N, N, N,           N,  // 70-79
    Z, Z,                  // 80-81
};

tERROR InstallInterfaceTable(hOBJECT obj, tBOOL construct, const void* interface_table) {
  // A call that is not a construction leaves the object as it is and still reports success.
  if (construct == 0 || obj == nullptr) return errOK;
  // The host reads the second word as its system table; this one is a stand-in until the
  // host puts its own there when ObjectNew returns.
  const auto* stand_in = reinterpret_cast<const SystemTable*>(DefaultSystemTable);
  obj->sys = stand_in;
  obj->vtbl = interface_table;
  obj->sys = stand_in;
  return errOK;
}

tERROR RegisterModuleInterface(hOBJECT root, tIID iid, tPID pid, const InternalTable* internal,
                               const void* external, tDWORD external_count, const PropertyRow* rows,
                               tDWORD row_count, tDWORD data_size) {
  return Root(root)->RegisterInterface(root, iid, pid, kInterfaceSubtype, kInterfaceVersion,
                                       kInterfaceVendor, internal, kInternalSlots, external,
                                       external_count, rows, row_count, data_size, kInterfaceFlags);
}

}  // namespace hv
