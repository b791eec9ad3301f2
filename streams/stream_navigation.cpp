// Navigation of the stream enumerator: Reset, Next, ChangeTo, Clone, StepUp, StepDown, and
// the stream path and target names they and the stream operations share.
#include <cstring>

#include "host/obj_ref.h"
#include "streams/stream_names.h"
#include "streams/stream_objptr_internal.h"

namespace hv::streams {
namespace {

// Whether record has a name: a length and a first unit that are not 0.
bool HasName(const StreamRecord* record) {
  return record != nullptr && record->StreamNameLength != 0 && StreamName(record)[0] != 0;
}

StreamRecord* FirstRecord(StreamObjPtrData* d) {
  return d->m_pList != nullptr ? reinterpret_cast<StreamRecord*>(d->m_pList) : nullptr;
}

// Fetches the name of target into buffer (size bytes of room) by its kind.
tERROR FetchTargetName(hOBJECT target, tDWORD kind, void* buffer, tDWORD size, tDWORD* out_size) {
  // A string object gives its own text; the other kinds give their full name, which for an
  // enumerator on a stream is the bare stream name.
  if (kind == IID_STRING) {
    return Str(target)->ExportToBuffer(target, out_size, STR_RANGE_ALL, buffer, size, CP_UNICODE,
                                       STR_FLAG_WITH_TERMINATOR);
  }
  return PropGetStr(target, out_size, PROP_FULL_NAME, buffer, size, CP_UNICODE);
}

}  // namespace

// If the file cannot be opened, AcquireStreamList returns the error and leaves list and position
// as they were.
tERROR Reset(hOBJECT obj, tBOOL /*arg*/) {
  if (Data(obj) == nullptr) return ERR_INVALID_PARAMETER;
  return AcquireStreamList(obj, nullptr);
}

// Moves by state: from before the first record to the start of the list, from a record to the one
// its NextEntryOffset leads to. A missing or nameless record ends the walk, and further calls
// return ERR_END_OF_LIST until Reset or ChangeTo sets another state.
tERROR Next(hOBJECT obj) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  d->m_nLastError = 0;
  switch (d->m_nState) {
    case STATE_AFTER_LAST: return ERR_END_OF_LIST;
    case STATE_NONE: return ERR_NOT_INITIALIZED;
    case STATE_BEFORE_FIRST:
      d->m_pCurrent = FirstRecord(d);
      if (HasName(d->m_pCurrent)) {
        d->m_nState = STATE_ON_ITEM;
        return errOK;
      }
      break;
    case STATE_ON_ITEM:
      if (d->m_pCurrent != nullptr && d->m_pCurrent->NextEntryOffset != 0) {
        d->m_pCurrent = reinterpret_cast<StreamRecord*>(reinterpret_cast<tBYTE*>(d->m_pCurrent) +
                                                        d->m_pCurrent->NextEntryOffset);
        if (HasName(d->m_pCurrent)) return errOK;
      } else {
        d->m_pCurrent = nullptr;
      }
      break;
    default: break;
  }
  d->m_pCurrent = nullptr;
  d->m_nState = STATE_AFTER_LAST;
  return ERR_END_OF_LIST;
}

tERROR ChangeTo(hOBJECT obj, hOBJECT target) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  d->m_nLastError = 0;
  if (d->m_pList == nullptr) return ERR_NOT_INITIALIZED;
  WorkBuffer buffer(obj);
  tDWORD units = 0;
  // A target whose name cannot be had returns before the position is touched.
  tERROR result = GetTargetName(target, obj, buffer, &units);
  if (HV_FAILED(result)) return result;
  StreamRecord* found = FindStream(d->m_pList, d->m_nListSize, buffer.text(), units);
  if (found == nullptr) {
    // A failed search gives up the old position: the following Next starts at the first stream
    // again.
    d->m_nState = STATE_BEFORE_FIRST;
    return ERR_OBJECT_NOT_FOUND;
  }
  d->m_pCurrent = found;
  d->m_nState = STATE_ON_ITEM;
  return result;
}

// The clone reads the streams from the file itself in ObjCreateDone, so the position is carried
// over by name, not by record pointer. If that stream has since gone from the file, the walk runs
// out and ERR_END_OF_LIST comes back with *out_clone null.
tERROR Clone(hOBJECT obj, hOBJECT* out_clone) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr || out_clone == nullptr) return ERR_INVALID_PARAMETER;
  d->m_nLastError = 0;
  *out_clone = nullptr;

  hOBJECT made = nullptr;
  tERROR result = ObjCreate(ObjGetParent(obj, 0), &made, IID_OBJPTR, PID_NTFS_STREAM_ENUM, 0);
  if (HV_FAILED(result)) return result;
  // Owns the new object from here on, so that the early returns below close it.
  ObjRef clone(made, true);
  result = PropSetStr(made, nullptr, PROP_STREAM_FILE_NAME, d->m_pszFileName, 0, CP_UNICODE);
  // Without this flag ObjCreateDone refuses a file that has no named streams.
  if (HV_SUCCEEDED(result) && d->m_nStreamCount == 0)
    result = PropSetBool(made, PROP_STREAM_ALLOW_EMPTY, 1);
  if (HV_SUCCEEDED(result)) result = ObjCreateDone(made);
  if (HV_FAILED(result)) return result;

  if (d->m_nState == STATE_AFTER_LAST) {
    do {
      result = ObjPtr(made)->Next(made);
    } while (HV_SUCCEEDED(result));
    // Running out of streams is the aim here, so only other errors fail the clone.
    if (result != ERR_END_OF_LIST && result != ERR_OUT_OF_OBJECT) return result;
    result = errOK;
  } else if (d->m_nState == STATE_ON_ITEM && d->m_pCurrent != nullptr) {
    result = WalkToName(made, StreamName(d->m_pCurrent), d->m_pCurrent->StreamNameLength / 2);
    if (HV_FAILED(result)) return result;
  }
  *out_clone = made;
  clone.m_hObj = nullptr;  // handed to the caller
  return result;
}

// Advances ptr with Next until it stands on name, so streams before its present position are not
// visited. FindStream settles beforehand how to compare: if "data" exists as spelled, the walk
// minds case and does not stop at an earlier "Data". Without a match, the error of Next at the end
// is returned.
tERROR WalkToName(hOBJECT ptr, const char16_t* name, tDWORD units) {
  StreamObjPtrData* d = Data(ptr);
  StreamRecord* found = FindStream(d->m_pList, d->m_nListSize, name, units);
  bool ignore_case = found == nullptr ||
                     !SameName(StreamName(found), found->StreamNameLength / 2, name, units, false);
  WorkBuffer fetched(ptr);
  for (;;) {
    tERROR result = ObjPtr(ptr)->Next(ptr);
    if (HV_FAILED(result)) return result;
    result = FetchCurrentName(ptr, fetched);
    if (HV_FAILED(result)) return result;
    if (SameName(fetched.text(), TextUnits(fetched.text(), fetched.size() / 2), name, units,
                 ignore_case))
      return result;
  }
}

tERROR StepUp(hOBJECT) { return ERR_NOT_SUPPORTED; }
tERROR StepDown(hOBJECT) { return ERR_NOT_SUPPORTED; }

tERROR BuildStreamPath(hOBJECT enumerator, WorkBuffer& buffer) {
  StreamObjPtrData* d = Data(enumerator);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  if (d->m_nState != STATE_ON_ITEM || d->m_pCurrent == nullptr) return ERR_NOT_INITIALIZED;
  tDWORD file_bytes = 2 * TextUnits(d->m_pszFileName);
  tDWORD name_bytes = d->m_pCurrent->StreamNameLength;
  // The 4 extra bytes are the colon and the closing zero, one unit each: "f.txt" and "ab" need 10
  // + 4 + 4 = 18 bytes.
  tERROR result = buffer.Reserve(file_bytes + name_bytes + 4);
  if (HV_FAILED(result)) return result;
  tBYTE* out = buffer.data();
  if (file_bytes != 0) std::memcpy(out, d->m_pszFileName, file_bytes);
  out[file_bytes] = ':';
  out[file_bytes + 1] = 0;
  std::memcpy(out + file_bytes + 2, StreamName(d->m_pCurrent), name_bytes);
  out[file_bytes + 2 + name_bytes] = 0;
  out[file_bytes + 3 + name_bytes] = 0;
  return errOK;
}

// Tries the present room of the buffer first; only if that is too small does it ask for the size
// with a null buffer, reserve it and fetch again. The count in out_units leaves out the terminator
// and is 0 on failure.
tERROR GetTargetName(hOBJECT target, hOBJECT enumerator, WorkBuffer& buffer, tDWORD* out_units) {
  if (out_units != nullptr) *out_units = 0;
  if (target == nullptr || enumerator == nullptr) return ERR_INVALID_PARAMETER;
  tDWORD kind = PropGetDword(target, PROP_INTERFACE_ID);
  if (kind != IID_IO && kind != IID_OBJPTR && kind != IID_STRING) return ERR_UNSUPPORTED_INTERFACE;
  tDWORD got = 0;
  tERROR result = FetchTargetName(target, kind, buffer.data(), buffer.size(), &got);
  if (result == ERR_BUFFER_TOO_SMALL) {
    tDWORD needed = 0;
    result = FetchTargetName(target, kind, nullptr, 0, &needed);
    if (HV_FAILED(result)) return result;
    result = buffer.Reserve(needed);
    if (HV_FAILED(result)) return result;
    got = 0;
    result = FetchTargetName(target, kind, buffer.data(), buffer.size(), &got);
  }
  if (HV_FAILED(result)) return result;
  if (got > buffer.size()) got = buffer.size();
  tDWORD units = got / 2;
  // "beta" with its terminator is 10 bytes, 5 units; dropping the closing zero leaves the 4 that
  // SameName compares with the length of a record's name.
  if (units > 0 && buffer.text()[units - 1] == 0) --units;
  if (out_units != nullptr) *out_units = units;
  return result;
}

}  // namespace hv::streams
