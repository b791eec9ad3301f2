// Object file names: an identifier as exactly 16 lowercase hexadecimal digits, most
// significant first, followed by ".zrq" (identifier 0x0123456789ABCDEF is the file
// 0123456789abcdef.zrq). All texts go to the host in CP_NARROW.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// The identifier named by obj's PROP_NAME: 16 hexadecimal digits (either letter case)
// followed by a dot; nothing after the dot is examined. Stores it through out_id when that
// is given. ERR_NOT_MATCHED for any other name (a character that is not a hexadecimal digit
// among the first 16, or no dot as the 17th); the host's code when the name cannot be read
// into 512 bytes; ERR_INVALID_PARAMETER for a null obj.
tERROR ParseObjectFileName(hOBJECT obj, tQWORD* out_id);

// Makes the text of the string object str the object file name of id: a Clear, then one
// append of the whole name. A failing Clear skips the append; the first failure's code is
// returned; ERR_INVALID_PARAMETER for a null str.
tERROR FormatObjectFileName(tQWORD id, hOBJECT str);

// Sets container's PROP_NAME to the object file name of id (formatted here, without a string
// object: this runs for every container opened). The property write's code is returned;
// ERR_INVALID_PARAMETER for a null storage or container.
tERROR SetContainerName(hOBJECT storage, hOBJECT container, tQWORD id);

}  // namespace hv
