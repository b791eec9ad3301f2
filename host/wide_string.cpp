/*
 * Moves text between host strings or properties and one growable UTF-16 buffer. A load gets the
 * size from the host, makes room through Reserve, clamps the reported size to the capacity and
 * ends in TrimAtNul, which restores the terminator. Lengths and capacities count 16-bit units
 * while the host counts bytes, hence the factors of two. Allocation and release both go through
 * the root object, so neither happens without one.
 */
#include "host/wide_string.h"

#include "host/module_state.h"

namespace hv {
namespace {

const char16_t kEmptyText[1] = {0};

// Bits 20 to 26 of a property id: the value's type.
constexpr tDWORD kPropTypeMask = 0x07F00000;

// For example, 0x900000 gives type 9; bits outside the mask play no part.
bool IsTextProperty(tPROPID id) {
  tDWORD type = (id & kPropTypeMask) >> 20;
  return type == pTYPE_STRING || type == pTYPE_WSTRING;
}

}  // namespace

tERROR WideString::Reserve(tDWORD n) {
  if (m_nCapacity >= n) return errOK;
  // Counted in 64 bits so that neither the growth nor the doubling wraps. With capacity 10, a
  // request for 11 gives 11 + 5 = 16 units and 34 bytes.
  uint64_t units = n;
  // Growth takes half as much again of the requested count (not of the old capacity).
  if (m_nCapacity != 0) units += n / 2;
  uint64_t bytes = 2 * units + 2;
  // A size the host's 32-bit byte count cannot express would allocate too little.
  if (bytes > UINT32_MAX) return ERR_INVALID_PARAMETER;
  hOBJECT root = RootObject();
  if (root == nullptr) return ERR_NOT_READY;
  void* grown = nullptr;
  // The new address goes to a local first, so a failed call leaves m_pData intact.
  tERROR result = MemRealloc(root, &grown, m_pData, static_cast<tDWORD>(bytes));
  if (HV_FAILED(result)) return result;
  m_pData = static_cast<char16_t*>(grown);
  m_nCapacity = static_cast<tDWORD>(units);
  return result;
}

bool WideString::CheckRange(tDWORD start, tDWORD& count) const {
  // Tested first, so that the subtraction below cannot wrap.
  if (start > m_nLength) return false;
  if (count == STR_RANGE_ALL) count = m_nLength - start;
  return static_cast<uint64_t>(start) + count <= m_nLength;
}

tERROR WideString::Clear() {
  tDWORD count = STR_RANGE_ALL;
  if (!CheckRange(0, count)) return ERR_STRING_RANGE;
  // With no text m_pData may be null, so the write below must not be reached.
  if (m_nLength == 0) return errOK;
  m_nLength = 0;
  m_pData[0] = 0;
  return errOK;
}

void WideString::TrimAtNul() {
  if (m_nLength == 0) return;
  for (tDWORD i = 0; i < m_nLength; ++i) {
    if (m_pData[i] == 0) {
      m_nLength = i;
      break;
    }
  }
  m_pData[m_nLength] = 0;
}

tERROR WideString::LoadFromStringObj(hOBJECT s) {
  tDWORD size = 0;
  tERROR result = errOK;
  if (s != nullptr) result = Str(s)->Length(s, &size, STR_RANGE_ALL, CP_UNICODE, 0);
  // A null s ends here: only Length can make size non-zero, so s is valid further down.
  if (size == 0) return Clear();
  if (HV_SUCCEEDED(result)) {
    result = Reserve(size / 2);
    if (HV_SUCCEEDED(result)) {
      tDWORD written = 0;
      result = Str(s)->ExportToBuffer(s, &written, STR_RANGE_ALL, m_pData, size, CP_UNICODE, 0);
      if (HV_SUCCEEDED(result)) {
        // Never trust a count beyond what the allocation holds.
        m_nLength = written / 2 <= m_nCapacity ? written / 2 : m_nCapacity;
        TrimAtNul();
      }
    }
  }
  return result;
}

tERROR WideString::StoreToStringObj(hOBJECT s) const {
  if (s == nullptr) return ERR_INVALID_PARAMETER;
  tDWORD count = STR_RANGE_ALL;
  if (!CheckRange(0, count)) return ERR_STRING_RANGE;
  return Str(s)->ImportFromBuffer(s, nullptr, Text(), 2 * m_nLength, CP_UNICODE,
                                  STR_FLAG_WITH_TERMINATOR);
}

tERROR WideString::LoadFromProp(hOBJECT o, tPROPID id) {
  if (o == nullptr) return Clear();
  if (!IsTextProperty(id)) return ERR_INVALID_PARAMETER;
  tDWORD size = 0;
  // With nothing allocated this passes null and 0 bytes and so only asks for the size. A success
  // that reports more than was offered also leads to growth below.
  tERROR result = PropGetStr(o, &size, id, m_pData, 2 * m_nCapacity, CP_UNICODE);
  if (result == ERR_BUFFER_TOO_SMALL || size > 2 * m_nCapacity) {
    // A host that reported no size for the short buffer is asked for it once more.
    if (size == 0 && m_pData != nullptr) PropGetStr(o, &size, id, nullptr, 0, CP_UNICODE);
    result = Reserve(size / 2);
    if (HV_SUCCEEDED(result)) result = PropGetStr(o, &size, id, m_pData, size, CP_UNICODE);
  }
  if (HV_SUCCEEDED(result) || result == ERR_BUFFER_TOO_SMALL)
    m_nLength = size / 2 <= m_nCapacity ? size / 2 : m_nCapacity;
  // The size counts the host's terminator: "hello world" reports 24 bytes, so the length is 12
  // until this cuts it to 11.
  TrimAtNul();
  return result;
}

void WideString::Normalize() {
  tNormalizeName normalize = NormalizeNameRoutine();
  if (normalize == nullptr) return;
  // The length is not read back, so the routine has to keep the number of units.
  normalize(m_pData, 2 * m_nLength, CP_UNICODE);
}

void WideString::Free() {
  hOBJECT root = RootObject();
  if (m_pData == nullptr || root == nullptr) return;
  MemFree(root, m_pData);
  m_pData = nullptr;
  m_nLength = 0;
  m_nCapacity = 0;
}

const char16_t* WideString::Text() const { return m_pData != nullptr ? m_pData : kEmptyText; }

}  // namespace hv
