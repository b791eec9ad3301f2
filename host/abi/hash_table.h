// The host hash object (IID_HASH, plug-in 58004): a 16-byte digest (MD5).
#pragma once

#include "types.h"

struct HashTable {
  // 0: start over.
  tERROR (*HashReset)(hOBJECT hash);
  // 1: add size bytes.
  tERROR (*HashUpdate)(hOBJECT hash, const void* data, tDWORD size);
  // 2: the digest of everything added, into out (size at least 16).
  tERROR (*HashFinal)(hOBJECT hash, void* out, tDWORD size);
};

inline const HashTable* Hash(hOBJECT o) { return static_cast<const HashTable*>(o->vtbl); }
