// What the four interfaces of the module share to register with the host: property row
// builders, the default system table that ObjectNew installs, the ObjectNew step itself and
// the RegisterInterface call with the values common to every interface of the module.
#pragma once

#include <cstddef>

#include "host/abi/abi.h"

namespace hv {

// Values every interface of the module registers with.
constexpr tDWORD kInterfaceSubtype = 0;
constexpr tDWORD kInterfaceVersion = 1;
constexpr tDWORD kInterfaceVendor = 100;
constexpr tDWORD kInterfaceFlags = 0;
constexpr tDWORD kInternalSlots = 12;

// Property rows. The value word is a constant, the address of constant bytes or the offset of
// a field of the object data, as the flags say.

// A constant of `size` bytes held in the value word itself (flags 0x4).
constexpr PropertyRow ConstRow(tPROPID id, uintptr_t value, tDWORD size) {
  return PropertyRow{id, value, size, pfCONST, nullptr, nullptr};
}

// `size` constant bytes at `bytes` (flags 0xC), such as an interface comment text.
inline PropertyRow ConstBytesRow(tPROPID id, const void* bytes, tDWORD size) {
  return PropertyRow{
      id, reinterpret_cast<uintptr_t>(bytes), size, pfCONST | pfCONST_PTR, nullptr, nullptr};
}

// A field of the object data at `offset`, `size` bytes. `flags` holds pfFIELD (the host reads
// the field) and, as the property needs, pfFIELD_WRITE, pfREQUIRED, pfAT_CREATION. A set
// routine, when given, serves the writes.
constexpr PropertyRow FieldRow(tPROPID id, size_t offset, size_t size, tDWORD flags,
                               tPROP_SET set = nullptr) {
  return PropertyRow{id, static_cast<uintptr_t>(offset), static_cast<tDWORD>(size), flags, nullptr,
                     set};
}

// A property served by get and set routines (either may be null).
constexpr PropertyRow RoutineRow(tPROPID id, tDWORD flags, tPROP_GET get, tPROP_SET set) {
  return PropertyRow{id, 0, 0, flags, get, set};
}

// A routine of function type F that ignores its arguments and returns ERR_NOT_IMPLEMENTED: it
// holds the place of an interface method in its table until the method is written.
template <typename F>
struct NotImplementedYet;
template <typename... Args>
struct NotImplementedYet<tERROR (*)(Args...)> {
  static tERROR Run(Args...) { return ERR_NOT_IMPLEMENTED; }
};

// The table ObjectNew puts into an object's second word before and after it installs the
// object's interface table: 82 routines that ignore their arguments. Entry 5 returns a 64-bit
// 0, entry 68 a one-byte false, entries 1 to 4, 13 to 15, 27, 62, 63, 80 and 81 return 0, and
// every other entry ERR_NOT_IMPLEMENTED. The host puts its own system table there once
// ObjectNew has returned; every later system call of the object goes through the host's.
// Every entry has one type, returning a 64-bit value: wide enough for the 64-bit 0 of entry 5,
// and its low bits are what a caller expecting a result code or a one-byte Boolean reads.
constexpr int kDefaultSystemTableEntries = 82;
typedef tQWORD (*tDEFAULT_ENTRY)();
extern const tDEFAULT_ENTRY DefaultSystemTable[kDefaultSystemTableEntries];

// The body of ObjectNew of HVStorage, PosIO_SP and HVRestorer: when construct is not 0 and obj
// is given, the second word gets DefaultSystemTable, the first word `interface_table`, and
// the second word DefaultSystemTable again; the object data stays as the host gave it.
// Returns 0, also when it does nothing.
tERROR InstallInterfaceTable(hOBJECT obj, tBOOL construct, const void* interface_table);

// RegisterInterface on root with the values common to the module's interfaces: subtype 0,
// version 1, vendor value 100, a 12-slot internal table, flags 0.
tERROR RegisterModuleInterface(hOBJECT root, tIID iid, tPID pid, const InternalTable* internal,
                               const void* external, tDWORD external_count, const PropertyRow* rows,
                               tDWORD row_count, tDWORD data_size);

}  // namespace hv
