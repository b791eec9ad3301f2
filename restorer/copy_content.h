// CopyContent: moves the data of one IO into another, for capturing a file into a container
// and for recreating the file from it.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// Size of the one buffer the copy moves data through.
constexpr tDWORD kCopyChunk = 0x4000;

// Copies source's data (its GetSize, kind 0, bytes) to destination from position 0, one
// 16 KiB chunk at a time, through one buffer from owner's heap (MemAlloc on owner; its
// failure is returned with destination untouched). After each chunk source sends msgcls_PROCESSING
// / msg_PROCESSING_TICK (context 0, no buffer); a failing answer stops the copy.
//
// When the bytes written reach source's size the copy is complete, whatever stopped it:
// destination is set to that size and flushed, and the result is that of SetSize or Flush.
// Otherwise the failure that stopped the copy is returned (a read, a write or a tick
// answer), or ERR_FAILED when source ended before its size or gave more than it. A failing
// GetSize is returned with destination untouched.
tERROR CopyContent(hOBJECT owner, hOBJECT source, hOBJECT destination);

}  // namespace hv
