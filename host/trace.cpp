/*
 * Forwards a printf-style line to the host's TraceV as a va_list while the module holds a root
 * object, returning TraceV's result unchanged.
 */
#include "host/trace.h"

#include <cstdarg>

#include "host/module_state.h"

namespace hv {

tERROR Trace(hOBJECT obj, tDWORD level, const char* format, ...) {
  if (RootObject() == nullptr) return ERR_UNEXPECTED;
  tTraceV trace_v = TraceVRoutine();
  if (trace_v == nullptr) return ERR_UNEXPECTED;
  va_list args;
  va_start(args, format);
  tERROR result = trace_v(obj, level, format, args);
  va_end(args);
  return result;
}

}  // namespace hv
