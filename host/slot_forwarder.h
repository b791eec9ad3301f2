// SlotForwarder N: the entries of the external method tables of HVStorage, PosIO_SP and
// HVRestorer.
//
// When a caller invokes method N of such an object, the host calls entry N of the external
// table with the object first and the caller's arguments behind it. SlotForwarder N passes
// the call on to slot N of the object's interface table (the first word of the handle) with
// exactly the arguments it received, and that routine's result comes back unchanged. There is
// one shared routine per slot number; each is a tail jump written in assembly, so it works
// for every signature: it touches neither the arguments nor the stack.
#pragma once

#include "host/abi/types.h"

namespace hv {

// The forwarders have no signature of their own: a table entry is cast to the method's type
// by whoever calls it.
typedef void (*tSLOT_FORWARDER)();

constexpr int kSlotForwarders = 12;

extern "C" {
void SlotForwarder0();
void SlotForwarder1();
void SlotForwarder2();
void SlotForwarder3();
void SlotForwarder4();
void SlotForwarder5();
void SlotForwarder6();
void SlotForwarder7();
void SlotForwarder8();
void SlotForwarder9();
void SlotForwarder10();
void SlotForwarder11();
}

// kSlotForwarderTable[N] is SlotForwarder N; an external table of n entries is its first n.
inline constexpr tSLOT_FORWARDER kSlotForwarderTable[kSlotForwarders] = {
    SlotForwarder0, SlotForwarder1, SlotForwarder2,  SlotForwarder3,
    SlotForwarder4, SlotForwarder5, SlotForwarder6,  SlotForwarder7,
    SlotForwarder8, SlotForwarder9, SlotForwarder10, SlotForwarder11,
};

}  // namespace hv
