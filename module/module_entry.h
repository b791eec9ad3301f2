// The module's entry routine, the only symbol the library exports.
#pragma once

#include "host/abi/abi.h"

// Called by the host with reason REASON_REGISTER (100) and its root object once the library is
// loaded: keeps the root object, resolves the host import table and registers HVStorage,
// PosIO_SP, HVRestorer and the stream enumerator, in this order. The first failing step stops
// loading: *out_result gets its result code, one level-300 line on the root object names the
// step, false is returned, and interfaces registered before stay registered. On success
// *out_result is 0 and true is returned. Any other reason (the system's load and unload
// notifications, 0 to 3) is answered with true and nothing else: the handle is not kept and
// *out_result is not written.
extern "C" __attribute__((visibility("default"))) tBOOL ModuleEntry(hOBJECT handle, tDWORD reason,
                                                                    tERROR* out_result) noexcept;

namespace hv {

// Looks up ntdll and its NtQueryInformationFile (ERR_MODULE_NOT_FOUND, no trace, when either
// is missing), registers the stream enumerator (a failure is traced at level 300 and
// returned) and registers the two custom properties of native IOs that the enumerator uses
// (their results are not looked at).
tERROR RegisterStreamSubplugin(hOBJECT root);

}  // namespace hv
