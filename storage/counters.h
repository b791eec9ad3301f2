// The counts a client asks the storage for.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// Count types of GetCount: the low 31 bits select, bit 31 asks for a recount first.
constexpr tDWORD cCOUNT_TOTAL = 0;       // object files counted
constexpr tDWORD cCOUNT_READONLY = 1;    // counted files with the read-only attribute
constexpr tDWORD cCOUNT_SYSTEM = 2;      // counted files with the system attribute
constexpr tDWORD cCOUNT_TOTAL_SIZE = 3;  // their total size; 0xFFFFFFFF from 4 GiB on
constexpr tDWORD cCOUNT_REFRESH = 0x80000000;

// External method 4 (GetCount): one count into *out_count. The folder is counted again
// (iRefreshCounters) when nothing is cached (a count of 0, also after every store and
// delete) or the type has cCOUNT_REFRESH; a failing recount is returned with *out_count not
// written. A type other than 0 to 3 is ERR_INVALID_PARAMETER, *out_count not written.
// Without a recount the cached values are read without the lock; a recount holds the
// exclusive lock until what it counted is read, so a store or delete in between (which
// clears the count under the lock) cannot make the call read a cleared count. Checks, not traced on
// leaving: a null out_count is ERR_INVALID_PARAMETER, an uninitialised storage ERR_NOT_INITIALIZED.
tERROR GetCount(hOBJECT storage, tDWORD* out_count, tDWORD count_type);

}  // namespace hv
