// The IO interface (IID_IO): data by position. A container (PosIO_SP) begins its table with
// these five slots, so it is an IO wherever one is expected.
#pragma once

#include "types.h"

struct IoTable {
  // 0: read up to size bytes at pos; *out_count (if given) gets the bytes read. Fewer bytes
  // than asked, or none at the end, is WARN_EOF.
  tERROR (*SeekRead)(hOBJECT io, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size);
  // 1: write size bytes at pos; *out_count (if given) gets the bytes written.
  tERROR (*SeekWrite)(hOBJECT io, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size);
  // 2: the size in bytes (size kind 0).
  tERROR (*GetSize)(hOBJECT io, tQWORD* out_size, tDWORD kind);
  // 3: change the size; a grown range reads as zeros.
  tERROR (*SetSize)(hOBJECT io, tQWORD size);
  // 4: make what was written durable.
  tERROR (*Flush)(hOBJECT io);
};

inline const IoTable* Io(hOBJECT o) { return static_cast<const IoTable*>(o->vtbl); }
inline tERROR IoSeekRead(hOBJECT o, tDWORD* n, tQWORD pos, void* b, tDWORD s) {
  return Io(o)->SeekRead(o, n, pos, b, s);
}
inline tERROR IoSeekWrite(hOBJECT o, tDWORD* n, tQWORD pos, const void* b, tDWORD s) {
  return Io(o)->SeekWrite(o, n, pos, b, s);
}
inline tERROR IoGetSize(hOBJECT o, tQWORD* s, tDWORD kind = 0) {
  return Io(o)->GetSize(o, s, kind);
}
inline tERROR IoSetSize(hOBJECT o, tQWORD s) { return Io(o)->SetSize(o, s); }
inline tERROR IoFlush(hOBJECT o) { return Io(o)->Flush(o); }
