// An IO kept in memory, for tests of the restorer: it can report a size other than its data,
// deliver or take fewer bytes per call than asked, and count its calls. Its properties (full
// name, attributes, times, ...) are the kernel's dynamic values, set with PropSet.
//
// PROP_SECURITY_DESCRIPTOR is served from the state, so that its failures can be chosen.
//
// Each method checks the kernel's fault table under its IoTable name ("SeekRead",
// "SeekWrite", "GetSize", "SetSize", "Flush") first, as the kernel's own IOs do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/abi/abi.h"

namespace hv::testing {

// Plug-in id of the memory IO, and an interface id for plain test objects that are no IO.
constexpr tPID kMemoryIoPid = 0x7E570010;
constexpr tIID kPlainObjectIid = 0x7E570011;

struct MemoryIoState {
  std::vector<tBYTE> data;
  std::optional<tQWORD> reported_size;  // GetSize answers this instead of data.size()
  tDWORD max_read = 0;                  // at most this many bytes per SeekRead (0: all)
  tDWORD max_write = 0;                 // at most this many bytes per SeekWrite (0: all)
  // PROP_SECURITY_DESCRIPTOR: absent (ERR_PROPERTY_NOT_FOUND) until set. A size query
  // answers size_result when it is set; a read answers read_result when set, and delivers
  // `shrink` bytes less than the descriptor has.
  std::optional<std::vector<tBYTE>> security;
  tERROR security_size_result = 0;
  tERROR security_read_result = 0;
  tDWORD security_shrink = 0;
  int set_size_calls = 0;
  int flush_calls = 0;
  int write_calls = 0;
};

// Registers the memory IO (IID_IO) under plug-in kMemoryIoPid and the plain test object
// interface kPlainObjectIid. Returns the first failure.
tERROR RegisterTestObjects(hOBJECT root);
// Registers the memory IO once more, under another plug-in id.
tERROR RegisterMemoryIo(hOBJECT root, tPID pid);

// A finished memory IO, child of parent, holding data; null on failure.
hOBJECT NewMemoryIo(hOBJECT parent, const std::vector<tBYTE>& data, tPID pid = kMemoryIoPid);

// A finished plain object (no IO), child of parent.
hOBJECT NewPlainObject(hOBJECT parent);

// The state of a memory IO.
MemoryIoState& MemoryIo(hOBJECT io);

// Sets a text property from UTF-16.
tERROR SetText(hOBJECT obj, tPROPID prop, const std::u16string& text);

}  // namespace hv::testing
