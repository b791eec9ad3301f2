// Tracing: the kernel's TraceV (exported to modules) and its text formatter.
//
// Formats are printf forms with three extensions:
//   %terr  a tERROR, printed by name ("ERR_FAILED"; 0 is "errOK"), or "0x%08x" if unknown;
//   %tstr  a string object handle, printed as its text in UTF-8; "(null)" for null and
//          "(bad string)" for a handle that is not a live string object;
//   %I64u  an unsigned 64-bit number (also %I64d, %I64x, %I64X).
// Every other conversion (flags, width, precision, '*', the length modifiers hh h l ll j z
// t L) is printed by vsnprintf rules, one conversion at a time. %n writes nothing.
#pragma once

#include <cstdarg>
#include <string>

#include "host/abi/types.h"

namespace hv::kernel {

// The text of fmt with the arguments of args (consumed).
std::string FormatV(const char* fmt, va_list args);
std::string Format(const char* fmt, ...);

// The name of a result code as %terr prints it.
std::string ErrorName(tERROR e);

// The exported trace routine: formats the line and hands it to the sinks (standard error
// within the level window, the capture buffer when on). Never fails loudly: the result is
// errOK, or ERR_INVALID_PARAMETER for a null format (nothing is written).
tERROR TraceV(hOBJECT obj, tDWORD level, const char* fmt, va_list args);
// The same for kernel code.
tERROR Trace(hOBJECT obj, tDWORD level, const char* fmt, ...);

}  // namespace hv::kernel
