// HVRestorer: captures a file's content and metadata into a container, recreates the file
// from it, and computes an object's identifier. The restorer object has no data of its own.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// The methods of HVRestorer, in slot order; each takes the restorer object first and returns
// a result code.
struct HVRestorerTable {
  // 0: recreates the file captured in container at target (a UTF-16LE full name, or null for
  // the stored one); replace not 0 lets it replace an existing file.
  tERROR (*RestoreObject)(hOBJECT obj, hOBJECT container, const char16_t* target, tDWORD replace);
  // 1: captures source (an IO) into container, a writable container IO.
  tERROR (*StoreObject)(hOBJECT obj, hOBJECT source, hOBJECT container);
  // 2: the 64-bit identifier of object.
  tERROR (*MakeObjectID)(hOBJECT obj, hOBJECT object, tQWORD* out_id);
};
static_assert(sizeof(HVRestorerTable) == 3 * sizeof(void*), "HVRestorer has 3 methods");

// Registers HVRestorer (IID_HVRESTORER, PID_HV) on root; a failure is traced at level 200 and
// returned.
tERROR RegisterHVRestorer(hOBJECT root);

// The tables registered for HVRestorer: the internal table, and the interface table that
// ObjectNew installs.
const InternalTable& HVRestorerInternalTable();
const HVRestorerTable& HVRestorerMethods();

}  // namespace hv
