// WideString: a growable UTF-16LE text buffer kept in host memory (the root object's heap),
// filled from host string objects or string properties and normalised by a host routine.
//
// A buffer starts as all three fields zero and is used by one thread at a time. There is no
// automatic release: its owner calls Free on every path out. Invariants: m_nLength is at most
// m_nCapacity whenever m_pData is set, and after an operation that sets the length of an
// allocated buffer the unit at index m_nLength is NUL. Wherever a text pointer goes to the
// host and nothing is allocated, a static empty text is passed instead.
#pragma once

#include "host/abi/abi.h"

namespace hv {

struct WideString {
  char16_t* m_pData;   // the units, allocated as 2 * m_nCapacity + 2 bytes; null if none
  tDWORD m_nLength;    // units of text, without a terminator
  tDWORD m_nCapacity;  // units the allocation holds besides one terminator unit

  // Makes room for n units plus the terminator. The first allocation is exact; a buffer that
  // already has a capacity grows to n + n/2 units. ERR_NOT_READY without a root object; on
  // a host failure the buffer keeps its old allocation, length and capacity.
  tERROR Reserve(tDWORD n);

  // Makes the text empty and keeps the allocation; an empty text is left untouched (nothing
  // is allocated). ERR_STRING_RANGE if the whole range does not lie within the text.
  tERROR Clear();

  // Whether (start, count) lies within the text; a count of STR_RANGE_ALL is first resolved in
  // place to the units from start to the end.
  bool CheckRange(tDWORD start, tDWORD& count) const;

  // Cuts the text at its first NUL unit (if any) and writes a NUL at the new length.
  void TrimAtNul();

  // The whole text of host string object s (null: an empty text). After a failure the buffer
  // still keeps its invariants but its text means nothing.
  tERROR LoadFromStringObj(hOBJECT s);

  // The text into host string object s, replacing its text. ERR_INVALID_PARAMETER if s is null.
  tERROR StoreToStringObj(hOBJECT s) const;

  // String property id of object o (null: an empty text), growing the buffer as needed.
  // ERR_INVALID_PARAMETER, buffer unchanged, if id is not of a text type. After a failure the
  // text means nothing.
  tERROR LoadFromProp(hOBJECT o, tPROPID id);

  // Rewrites the text in place into the host's normalised form of object names (the host's
  // NormalizeName, bound on first use). Does nothing when the host gives no such routine.
  void Normalize();

  // Releases the allocation and zeroes the buffer; does nothing without an allocation or
  // without a root object.
  void Free();

  // The text to hand to the host: m_pData, or a static empty text when nothing is allocated.
  const char16_t* Text() const;
};

}  // namespace hv
