// Basic types of the host binary interface and the layout of an object handle.
//
// Everything that crosses between the kernel and a plug-in module is one of these types.
// Handles and addresses are pointer-sized; everything written to a file is fixed-width
// little-endian and never uses these pointer-sized types.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t tERROR;  // result code: negative on failure (errors.h)
typedef uint8_t tBYTE;
typedef uint16_t tWORD;
typedef uint32_t tDWORD;
typedef uint64_t tQWORD;
typedef int64_t tLONGLONG;
typedef int32_t tBOOL;        // 4-byte Boolean of properties and flags
typedef uint8_t tBOOL8;       // 1-byte Boolean of record methods and holders
typedef uint32_t tIID;        // interface id (ids.h)
typedef uint32_t tPID;        // plug-in id (ids.h)
typedef uint32_t tPROPID;     // property id: type in bits 20..27, scope in the top four bits
typedef uint32_t tCODEPAGE;   // 1200 (UTF-16LE) or CP_NARROW
typedef uint32_t tSTR_RANGE;  // (start << 16) | count; count 0xFFFF = to the end
typedef uint64_t tDATETIME;   // FILETIME: 100 ns units since 1601-01-01 UTC

struct SystemTable;

// An object handle points at three words followed by the object's data block. The kernel
// allocates the data block zero-filled with the size given at registration; its own
// bookkeeping (parent, children, heap, dynamic properties) lives in front of the handle.
struct tagOBJECT {
  const void* vtbl;        // interface table: the object's methods in slot order
  const SystemTable* sys;  // system table: the operations common to every object
  void* data;              // address of the data block, which follows at once
};
typedef tagOBJECT* hOBJECT;

// The object data that lies right behind the three words of a handle.
template <typename T>
inline T* ObjData(hOBJECT obj) {
  return static_cast<T*>(obj->data);
}

// The typed interface table of an object (the first word of its handle).
template <typename Table>
inline const Table* ObjTable(hOBJECT obj) {
  return static_cast<const Table*>(obj->vtbl);
}

static_assert(sizeof(tagOBJECT) == 3 * sizeof(void*), "a handle is three pointer-sized words");

// Property type field (bits 20..27 of a property id).
constexpr tDWORD PropType(tPROPID id) { return (id >> 20) & 0xFF; }

constexpr tSTR_RANGE STR_RANGE(tDWORD start, tDWORD count) {
  return (start << 16) | (count & 0xFFFF);
}
constexpr tSTR_RANGE STR_RANGE_ALL = 0xFFFF;
