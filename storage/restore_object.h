// Recreating the file of a stored object.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// External method 1 (RestoreObject): opens stored object id for reading and has the restorer named
// in its "cNP_HV_RESTORER_PID" (PID_HV when it has none or 0) recreate the file at target (a
// UTF-16LE full name, or null for the stored one); flags not 0 replace an existing file. The
// restorer's result is the result; a missing object or a restorer that cannot be created is
// that failure. The object stays stored. Always ends with msg_HV_RESTORED (id, result).
tERROR RestoreObject(hOBJECT storage, tQWORD id, const char16_t* target, tDWORD flags);

}  // namespace hv
