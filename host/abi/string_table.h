// The host string object (IID_STRING): one text, kept by the kernel, moved in and out in a
// code page (1200 UTF-16LE or CP_NARROW). Sizes are in bytes. Ranges are in UTF-16 units.
#pragma once

#include "types.h"

// Flag of the buffer operations: the terminator is counted and copied (export), and the
// buffer may end at a NUL before size (import).
constexpr tDWORD STR_FLAG_WITH_TERMINATOR = 0x10000;

typedef void (*tSTR_RESERVED)();

struct StringTable {
  // 0: write the range as a text property of target.
  tERROR (*ExportToProp)(hOBJECT str, tDWORD* out_size, tSTR_RANGE range, hOBJECT target,
                         tPROPID prop);
  tSTR_RESERVED reserved1;
  // 2: the range into buffer in cp; a null buffer with size 0 asks for the size.
  tERROR (*ExportToBuffer)(hOBJECT str, tDWORD* out_size, tSTR_RANGE range, void* buffer,
                           tDWORD size, tCODEPAGE cp, tDWORD flags);
  // 3: the text of a text property of source.
  tERROR (*ImportFromProp)(hOBJECT str, tDWORD* out_size, hOBJECT source, tPROPID prop);
  // 4: the range of another string object.
  tERROR (*ImportFromString)(hOBJECT str, tDWORD* out_size, hOBJECT source, tSTR_RANGE range);
  // 5: size bytes of buffer in cp (size 0: up to the terminator).
  tERROR (*ImportFromBuffer)(hOBJECT str, tDWORD* out_size, const void* buffer, tDWORD size,
                             tCODEPAGE cp, tDWORD flags);
  // 6, 7, 8: as 3, 4, 5, appending to the text.
  tERROR (*AppendFromProp)(hOBJECT str, tDWORD* out_size, hOBJECT source, tPROPID prop);
  tERROR (*AppendFromString)(hOBJECT str, tDWORD* out_size, hOBJECT source, tSTR_RANGE range);
  tERROR (*AppendFromBuffer)(hOBJECT str, tDWORD* out_size, const void* buffer, tDWORD size,
                             tCODEPAGE cp, tDWORD flags);
  tSTR_RESERVED reserved9;
  // 10: the size in bytes the range has in cp (with the terminator under the flag).
  tERROR (*Length)(hOBJECT str, tDWORD* out_size, tSTR_RANGE range, tCODEPAGE cp, tDWORD flags);
  tSTR_RESERVED reserved11_18[8];
  // 19: remove the range from the text.
  tERROR (*Clear)(hOBJECT str, tSTR_RANGE range, tDWORD flags);
  tSTR_RESERVED reserved20;
  // 21: end the text with a path separator if it does not end with one.
  tERROR (*EnsureTrailingSeparator)(hOBJECT str, tDWORD separator);
};
static_assert(offsetof(StringTable, Length) == 10 * sizeof(void*), "Length is slot 10");
static_assert(offsetof(StringTable, Clear) == 19 * sizeof(void*), "Clear is slot 19");
static_assert(offsetof(StringTable, EnsureTrailingSeparator) == 21 * sizeof(void*), "slot 21");

inline const StringTable* Str(hOBJECT o) { return static_cast<const StringTable*>(o->vtbl); }
