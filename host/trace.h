// Trace: every trace line of the module goes through here to the host.
#pragma once

#include "host/abi/types.h"

namespace hv {

// Trace levels the module writes at.
constexpr tDWORD kTraceEnterLeave = 500;    // entry and leave lines of operations
constexpr tDWORD kTraceInfo = 400;          // notable information
constexpr tDWORD kTraceFailure = 300;       // failures
constexpr tDWORD kTraceRegistration = 200;  // failed registrations
constexpr tDWORD kTracePerCall = 0;         // the per-call line of SeekRead

// Writes one line on behalf of obj (a module object, the root object or null) through the
// host's TraceV, binding TraceV on first use. The format is 8-bit printf text with the host's
// extensions "%terr" (a result code), "%tstr" (a host string object) and "%I64u" (an
// unsigned 64-bit number). Returns TraceV's result, or ERR_UNEXPECTED with nothing written
// when the module holds no root object or the host gives no trace routine. Callers ignore
// the result.
// (No printf format check: the host's extensions are not printf's.)
tERROR Trace(hOBJECT obj, tDWORD level, const char* format, ...);

}  // namespace hv
