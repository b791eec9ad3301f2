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

namespace restorer {

// The methods, as the interface table holds them.

// Recreates the file captured in container (a PosIO_SP) at target, or at the stored
// "cNP_HV_FULLNAME" when target is null: opens a new native file (open mode 0x67 with
// replace set, else 0x62, which fails on an existing file and leaves it alone), copies the
// content, then applies the stored attributes, times (creation, last write, last access),
// named streams (saved indices 0, 1, ... up to the first missing name property) and security
// descriptor through the new file. Attributes, times and streams that cannot be applied are
// left out and not reported; when the copy or the security descriptor fails, the new file is
// deleted as it is closed and the failure is returned. ERR_INVALID_PARAMETER for a null or
// non-container container.
tERROR RestoreObject(hOBJECT obj, hOBJECT container, const char16_t* target, tDWORD replace);

// Captures source, an IO, into container, a writable PosIO_SP: its full name, attributes,
// three times, security descriptor, for a native file its named streams of up to 1 MiB each,
// and its content. Refuses a source that is not an IO (the ObjCheck result), one of plug-in
// 61010 (ERR_NOT_SUPPORTED), one whose data begins with "ZRQF" or "ZRQA"
// (ERR_OBJECT_REFUSED) and one without a full name (ERR_INVALID_PARAMETER), before anything
// is written. A security descriptor or stream that cannot be captured is left out without
// failing the capture; a failing write of the name, attributes or a time, or of the content,
// is returned. ERR_INVALID_PARAMETER for a null argument or a container that is not one.
tERROR StoreObject(hOBJECT obj, hOBJECT source, hOBJECT container);

// The 64-bit identifier of object: the XOR of the two halves of the 16-byte digest that the
// host hash object (IID_HASH, plug-in 58004) gives of its normalised full name, its normalised
// virtual name ("npENGINE_VIRTUAL_OBJECT_NAME", when it has one) and, for an IO, its size and first
// 4 KiB. *out_id is written only on success. ERR_INVALID_PARAMETER for a null argument; otherwise
// the first failure.
tERROR MakeObjectID(hOBJECT obj, hOBJECT object, tQWORD* out_id);

}  // namespace restorer

// Registers HVRestorer (IID_HVRESTORER, PID_HV) on root; a failure is traced at level 200 and
// returned.
tERROR RegisterHVRestorer(hOBJECT root);

// The tables registered for HVRestorer: the internal table, and the interface table that
// ObjectNew installs.
const InternalTable& HVRestorerInternalTable();
const HVRestorerTable& HVRestorerMethods();

}  // namespace hv
