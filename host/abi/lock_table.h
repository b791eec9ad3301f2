// The host lock (IID_LOCK): shared or exclusive; the thread that holds it exclusively may
// enter it again in either mode.
#pragma once

#include "types.h"

struct LockTable {
  // 0: enter exclusively (1) or shared (0); waits while another thread holds it against us.
  tERROR (*LockEnter)(hOBJECT lock, tBOOL exclusive);
  // 1: leave the last entry of this thread.
  tERROR (*LockLeave)(hOBJECT lock);
};

inline const LockTable* Lock(hOBJECT o) { return static_cast<const LockTable*>(o->vtbl); }
inline tERROR LockEnter(hOBJECT o, tBOOL exclusive) { return Lock(o)->LockEnter(o, exclusive); }
inline tERROR LockLeave(hOBJECT o) { return Lock(o)->LockLeave(o); }
