// The host data list (IID_DATA_LIST): an ordered list of byte blocks, each kept as a copy.
#pragma once

#include "types.h"

typedef void* tLISTITEM;  // names one block of the list

// Flags of ListAdd.
constexpr tDWORD LIST_COPY = 0x1;  // keep a copy of the bytes (the only form the kernel offers)
constexpr tDWORD LIST_LAST = 0x2;  // add after the last block (else before the first)

typedef void (*tLIST_RESERVED)();

struct DataListTable {
  // 0: add a copy of size bytes; *out_item (if given) names it. where is ignored (0).
  tERROR (*ListAdd)(hOBJECT list, tLISTITEM* out_item, const void* data, tDWORD size,
                    tLISTITEM where, tDWORD flags);
  // 1: remove a block.
  tERROR (*ListRemove)(hOBJECT list, tLISTITEM item);
  tLIST_RESERVED reserved2;
  // 3: the first block; ERR_END_OF_LIST when the list is empty.
  tERROR (*ListFirst)(hOBJECT list, tLISTITEM* out_item);
  tLIST_RESERVED reserved4;
  // 5: the block after *item, into *item; ERR_END_OF_LIST after the last.
  tERROR (*ListNext)(hOBJECT list, tLISTITEM* item);
  tLIST_RESERVED reserved6;
  // 7: copy a block into buffer; a null buffer with size 0 asks for its size.
  tERROR (*ListGetData)(hOBJECT list, tDWORD* out_size, tLISTITEM item, void* buffer, tDWORD size);
};
static_assert(offsetof(DataListTable, ListGetData) == 7 * sizeof(void*), "ListGetData is slot 7");

inline const DataListTable* List(hOBJECT o) { return static_cast<const DataListTable*>(o->vtbl); }
