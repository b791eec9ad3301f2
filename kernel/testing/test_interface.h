// Helpers for tests that register interfaces of their own on a test kernel's root.
#pragma once

#include "host/abi/abi.h"

namespace hv::testing {

// Registers an interface with version 1, vendor 0 and a 12-slot internal table (may be
// null) through the root's RegisterInterface.
inline tERROR RegisterTestInterface(hOBJECT root, tIID iid, tPID pid, const InternalTable* internal,
                                    const PropertyRow* rows, tDWORD row_count, tDWORD data_size,
                                    const void* external = nullptr, tDWORD external_count = 0,
                                    tDWORD subtype = 0) {
  return Root(root)->RegisterInterface(root, iid, pid, subtype, 1, 0, internal,
                                       internal == nullptr ? 0 : 12, external, external_count, rows,
                                       row_count, data_size, 0);
}

}  // namespace hv::testing
