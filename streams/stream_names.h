// Stream names and file names of the stream enumerator: comparing them, finding a stream of
// a list by name, and the checks that keep a name from outside from reaching another file.
#pragma once

#include "host/abi/abi.h"
#include "streams/stream_list.h"

namespace hv {

// Units of a zero-terminated UTF-16 text, reading at most max_units.
tDWORD TextUnits(const char16_t* text, tDWORD max_units = 0xFFFFFFFFu);

// Whether two names (a_units and b_units UTF-16 units) are equal, unit for unit, or, with
// ignore_case, without regard to letter case.
bool SameName(const char16_t* a, tDWORD a_units, const char16_t* b, tDWORD b_units,
              bool ignore_case);

// The record of list (size bytes) whose name is name (units UTF-16 units): the first one
// spelled exactly so, else the first one equal without regard to case, else null. Linux
// keeps names that differ only in case apart, so an exact spelling wins over a case-blind
// match, and the stream that was meant is the one found.
StreamRecord* FindStream(tBYTE* list, tDWORD size, const char16_t* name, tDWORD units);

// Whether name (units UTF-16 units, no leading ':') may be used as a stream name of the
// enumerator's file: it must have a byte form and pass the platform's stream-name check
// (not empty, not "." or "..", no NUL, '/' or ':', at most 255 bytes). A name that fails
// would make the stream path name another file or another stream.
bool StreamNameAcceptable(const char16_t* name, tDWORD units);

}  // namespace hv
