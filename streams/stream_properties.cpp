// The property routines of the stream enumerator: the current stream's name, size and
// attributes, the file name and the base IO.
#include <cstring>

#include "host/module_state.h"
#include "platform/win32.h"
#include "streams/stream_names.h"
#include "streams/stream_objptr_internal.h"

namespace hv::streams {
namespace {

bool OnItem(const StreamObjPtrData* d) {
  return d->m_nState == STATE_ON_ITEM && d->m_pCurrent != nullptr;
}

// The common start of the routines: the out size (which may be absent) starts at 0, and the
// last error is cleared on a live enumerator.
struct RoutineStart {
  tDWORD ignored = 0;
  tDWORD& size_out;
  StreamObjPtrData* d;
  RoutineStart(hOBJECT obj, tDWORD* out_size)
      : size_out(out_size != nullptr ? *out_size : ignored), d(Data(obj)) {
    size_out = 0;
    if (d != nullptr) d->m_nLastError = 0;
  }
};

// Copies n bytes of value out: with no buffer only the size is given; a shorter buffer
// gives ERR_BUFFER_TOO_SMALL with the size still given.
tERROR GiveFixed(const void* value, tDWORD n, tDWORD& size_out, void* buffer, tDWORD size) {
  size_out = n;
  if (buffer == nullptr) return errOK;
  if (size < n) return ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, value, n);
  return errOK;
}

}  // namespace

tERROR GetCurrentName(hOBJECT obj, tDWORD* out_size, tPROPID, void* buffer, tDWORD size) {
  RoutineStart start(obj, out_size);
  tDWORD& size_out = start.size_out;
  StreamObjPtrData* d = start.d;
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  if (!OnItem(d)) return ERR_NOT_INITIALIZED;
  // The name is followed by its zero terminator in the record.
  return GiveFixed(StreamName(d->m_pCurrent), d->m_pCurrent->StreamNameLength + 2, size_out, buffer,
                   size);
}

tERROR GetSize32(hOBJECT obj, tDWORD* out_size, tPROPID, void* buffer, tDWORD size) {
  RoutineStart start(obj, out_size);
  tDWORD& size_out = start.size_out;
  StreamObjPtrData* d = start.d;
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  if (!OnItem(d)) return ERR_NOT_INITIALIZED;
  tQWORD full = static_cast<tQWORD>(d->m_pCurrent->StreamSize);
  if ((full >> 32) != 0) return ERR_BUFFER_TOO_SMALL;
  tDWORD low = static_cast<tDWORD>(full);
  return GiveFixed(&low, sizeof(low), size_out, buffer, size);
}

tERROR GetSize64(hOBJECT obj, tDWORD* out_size, tPROPID, void* buffer, tDWORD size) {
  RoutineStart start(obj, out_size);
  tDWORD& size_out = start.size_out;
  StreamObjPtrData* d = start.d;
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  if (!OnItem(d)) return ERR_NOT_INITIALIZED;
  tQWORD full = static_cast<tQWORD>(d->m_pCurrent->StreamSize);
  return GiveFixed(&full, sizeof(full), size_out, buffer, size);
}

tERROR GetAttributes(hOBJECT obj, tDWORD* out_size, tPROPID, void* buffer, tDWORD size) {
  RoutineStart start(obj, out_size);
  tDWORD& size_out = start.size_out;
  StreamObjPtrData* d = start.d;
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  if (!OnItem(d)) return ERR_NOT_INITIALIZED;
  if (buffer == nullptr) {
    size_out = sizeof(tDWORD);
    return errOK;
  }
  if (size < sizeof(tDWORD)) {
    size_out = sizeof(tDWORD);
    return ERR_BUFFER_TOO_SMALL;
  }
  WorkBuffer path(obj);
  tERROR result = BuildStreamPath(obj, path);
  if (HV_FAILED(result)) return result;
  DWORD attributes = GetFileAttributesW(path.text());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    d->m_nLastError = GetLastError();
    return MapWin32Error(d->m_nLastError);
  }
  return GiveFixed(&attributes, sizeof(attributes), size_out, buffer, size);
}

tERROR GetFileName(hOBJECT obj, tDWORD* out_size, tPROPID, void* buffer, tDWORD size) {
  RoutineStart start(obj, out_size);
  tDWORD& size_out = start.size_out;
  StreamObjPtrData* d = start.d;
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  tDWORD needed = d->m_pszFileName != nullptr ? 2 * (TextUnits(d->m_pszFileName) + 1) : 0;
  if (buffer == nullptr) {
    size_out = needed;
    return errOK;
  }
  if (size < needed) return ERR_BUFFER_TOO_SMALL;
  if (needed != 0) std::memcpy(buffer, d->m_pszFileName, needed);
  size_out = needed;
  return errOK;
}

tERROR SetFileName(hOBJECT obj, tDWORD* out_size, tPROPID, const void* buffer, tDWORD size) {
  RoutineStart start(obj, out_size);
  tDWORD& size_out = start.size_out;
  StreamObjPtrData* d = start.d;
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  tERROR result = errOK;
  // Any colon is part of the file's name: a stream path is split at its last colon only,
  // and stream names hold none, so "file:stream" always reaches this file.
  if (buffer == nullptr && size != 0) {
    result = ERR_INVALID_PARAMETER;
  } else {
    void* block = nullptr;
    result = MemRealloc(obj, &block, d->m_pszFileName, size + 2);
    if (HV_SUCCEEDED(result)) {
      d->m_pszFileName = static_cast<char16_t*>(block);
      if (size != 0) std::memcpy(block, buffer, size);
      // The stored name always ends with a zero unit, also after an odd size.
      std::memset(static_cast<tBYTE*>(block) + size, 0, 2);
      if (size % 2 != 0) static_cast<tBYTE*>(block)[size - 1] = 0;
      size_out = size;
    }
  }
  // A refused name leaves the enumerator without a file: the name is needed again.
  if (HV_FAILED(result)) PropRequired(obj, PROP_STREAM_FILE_NAME, 1);
  d->m_nReserved = 0;
  d->m_hBaseIo = nullptr;
  return result;
}

tERROR SetBaseIo(hOBJECT obj, tDWORD* out_size, tPROPID, const void* buffer, tDWORD size) {
  RoutineStart start(obj, out_size);
  tDWORD& size_out = start.size_out;
  StreamObjPtrData* d = start.d;
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  if (d->m_pszFileName != nullptr) MemFree(obj, d->m_pszFileName);
  d->m_pszFileName = nullptr;
  d->m_nReserved = 0;
  hOBJECT io = nullptr;
  if (buffer != nullptr && size == sizeof(io)) std::memcpy(&io, buffer, sizeof(io));
  if (IsFileIo(obj, io)) {
    d->m_hBaseIo = io;
    PropRequired(obj, PROP_STREAM_FILE_NAME, 0);
    size_out = sizeof(io);
    return errOK;
  }
  d->m_hBaseIo = nullptr;
  PropRequired(obj, PROP_STREAM_FILE_NAME, 1);
  return ERR_BAD_PROPERTY_VALUE;
}

tERROR SetMask(hOBJECT, tDWORD* out_size, tPROPID, const void*, tDWORD) {
  if (out_size != nullptr) *out_size = 0;
  return ERR_READ_ONLY;
}

}  // namespace hv::streams
