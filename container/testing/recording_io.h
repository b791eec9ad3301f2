// An IO kept in memory that records every SeekWrite it is given, so tests see the exact
// pieces a container writes. Registered per test on the test kernel's root (plug-in
// kRecordingIoPid); its access mode is a dynamic PROP_ACCESS_MODE the test sets.
#pragma once

#include <vector>

#include "host/abi/abi.h"

namespace hv::testing {

constexpr tPID kRecordingIoPid = 0x7E57C0DE;

struct RecordedWrite {
  tQWORD offset;
  std::vector<tBYTE> bytes;
};

struct RecordingIoState {
  std::vector<tBYTE> data;
  std::vector<RecordedWrite> writes;
  int flushes = 0;
  // When not 0, each SeekWrite stores and reports at most this many bytes (an IO that writes
  // short without failing).
  tDWORD max_write = 0;
};

// Registers the recording IO's interface on root.
tERROR RegisterRecordingIo(hOBJECT root);

// A finished recording IO, a child of parent, over state, with PROP_ACCESS_MODE access.
// Null on failure.
hOBJECT NewRecordingIo(hOBJECT parent, RecordingIoState* state, tDWORD access);

}  // namespace hv::testing
