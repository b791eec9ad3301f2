// The stream enumerator's life: the probe of an IO, creation (by name or over a base IO)
// and closing.
#include <cstring>

#include "host/module_state.h"
#include "platform/win32.h"
#include "streams/stream_names.h"
#include "streams/stream_objptr_internal.h"

namespace hv::streams {
namespace {

// The base IO's full name becomes the enumerator's file name.
tERROR TakeBaseIoName(hOBJECT obj, StreamObjPtrData* d) {
  tDWORD size = 0;
  tERROR result = PropGetStr(d->m_hBaseIo, &size, PROP_FULL_NAME, nullptr, 0, CP_UNICODE);
  if (HV_FAILED(result)) return result;
  if (size < sizeof(char16_t)) return ERR_BAD_PROPERTY_VALUE;
  void* block = nullptr;
  result = MemAlloc(obj, &block, size + sizeof(char16_t));
  if (HV_FAILED(result)) return result;
  if (d->m_pszFileName != nullptr) MemFree(obj, d->m_pszFileName);
  d->m_pszFileName = static_cast<char16_t*>(block);
  tDWORD got = 0;
  return PropGetStr(d->m_hBaseIo, &got, PROP_FULL_NAME, block, size, CP_UNICODE);
}

}  // namespace

bool IsFileIo(hOBJECT checker, hOBJECT io) {
  if (io == nullptr) return false;
  if (HV_FAILED(ObjCheck(checker, io, IID_IO, PID_NATIVE_IO, 0, 0))) return false;
  return HV_FAILED(PropIsPresent(io, PropIsStream()));
}

tERROR ObjectProbe(hOBJECT obj) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  tERROR result = ObjCheck(obj, obj, IID_IO, PID_NATIVE_IO, 0, 0);
  if (HV_FAILED(result)) return result;
  if (HV_SUCCEEDED(PropIsPresent(obj, PropIsStream()))) return ERR_NOT_MATCHED;
  return CacheStreamList(obj);
}

tERROR ObjectInit(hOBJECT obj) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  hOBJECT parent = ObjGetParent(obj, 0);
  if (IsFileIo(obj, parent)) {
    d->m_hBaseIo = parent;
    // The parent supplies the file: the file name is no longer needed.
    PropRequired(obj, PROP_STREAM_FILE_NAME, 0);
  }
  return errOK;
}

tERROR ObjectInitDone(hOBJECT obj) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  d->m_nLastError = 0;
  HANDLE handle = nullptr;
  tERROR result = errOK;
  if (d->m_hBaseIo != nullptr) {
    result = TakeBaseIoName(obj, d);
    if (HV_FAILED(result)) return result;
    bool taken = false;
    result = TakeCachedStreamList(obj, d->m_hBaseIo, &taken);
    if (HV_FAILED(result)) return result;
    if (taken) {
      // A list the probe cached: the enumerator starts before its first stream, as after
      // reading the list itself.
      d->m_pCurrent = nullptr;
      d->m_nState = STATE_BEFORE_FIRST;
    } else {
      tDWORD got = 0;
      result = PropGet(d->m_hBaseIo, &got, PROP_NATIVE_HANDLE, &handle, sizeof(handle));
      if (HV_FAILED(result)) return result;
    }
  } else if (d->m_pszFileName == nullptr || d->m_pszFileName[0] == 0) {
    return ERR_NOT_IMPLEMENTED;
  }
  if (d->m_nListSize == 0) {
    result = AcquireStreamList(obj, handle);
    if (HV_FAILED(result)) return result;
  }
  if (d->m_pList == nullptr && !d->m_bAllowEmpty) return ERR_END_OF_LIST;
  return result;
}

tERROR ObjectClose(hOBJECT obj) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr) return errOK;
  if (d->m_pList != nullptr) MemFree(obj, d->m_pList);
  d->m_pList = nullptr;
  d->m_nListSize = 0;
  d->m_pCurrent = nullptr;
  if (d->m_pszFileName != nullptr) MemFree(obj, d->m_pszFileName);
  d->m_pszFileName = nullptr;
  return errOK;
}

}  // namespace hv::streams
