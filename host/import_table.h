// The host import table: the routines the module takes from the host by number when it is
// loaded (ResolveImportTable in ModuleEntry). Each row names the module-wide word that
// receives its routine; the host fills the rows it exports and leaves the others empty.
#pragma once

#include "host/abi/abi.h"

namespace hv {

constexpr int kImportRows = 19;

// The table: kImportRows rows and an all-zero row that ends it.
const ImportEntry* HostImportTable();

// The same rows over other words: row n of table fills slots[n - 1]. ModuleEntry resolves
// into such words and takes them over only when its whole load succeeded, so that a load
// that fails leaves the words of the one before it as they were.
void ImportTableOver(void* slots[kImportRows], ImportEntry table[kImportRows + 1]);

// The word that row `row` (1 to kImportRows) fills. Row 3 is FormatString, row 6 TraceV
// (Trace binds its own copy and does not read this one), row 11 PrepareFolder; the module
// calls no other row's routine.
void** ImportSlot(int row);

}  // namespace hv
