// The property routines of PosIO_SP. The file properties belong to the underlying IO and
// are passed through to it as they come; the scramble key and mode are the container's own.
#include <cstring>

#include "container/posio_sp_internal.h"

namespace hv::container {
namespace {

// The properties whose reads go to m_hHashedIO unchanged.
bool ReadsFromIo(tPROPID prop) {
  switch (prop) {
    case PROP_NAME:
    case PROP_FULL_NAME:
    case PROP_PATH:
    case PROP_OPEN_MODE:
    case PROP_ACCESS_MODE:
    case PROP_FEATURE_MASK:
    case PROP_ATTRIBUTES:
    case pgOBJECT_DELETE_ON_CLOSE: return true;
    default: return false;
  }
}

// The properties whose writes go to m_hHashedIO unchanged (PROP_ACCESS_MODE goes there too,
// and moves the hidden attribute after it).
bool WritesToIo(tPROPID prop) {
  switch (prop) {
    case PROP_NAME:
    case PROP_FULL_NAME:
    case PROP_PATH:
    case PROP_OPEN_MODE:
    case PROP_ATTRIBUTES:
    case pgOBJECT_DELETE_ON_CLOSE: return true;
    default: return false;
  }
}

}  // namespace

tERROR GetProperty(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (ReadsFromIo(prop)) {
    if (d->m_hHashedIO == nullptr) {
      if (out_size != nullptr) *out_size = 0;
      return ERR_NOT_INITIALIZED;
    }
    return PropGet(d->m_hHashedIO, out_size, prop, buffer, size);
  }
  if (prop == PROP_SCRAMBLE_KEY) {
    if (out_size != nullptr) *out_size = d->m_nKeyLength;
    if (size != 0 && buffer == nullptr) return ERR_INVALID_PARAMETER;
    if (size != 0 && d->m_nKeyLength != 0)
      std::memcpy(buffer, d->m_pKey, size < d->m_nKeyLength ? size : d->m_nKeyLength);
    return size < d->m_nKeyLength ? ERR_BUFFER_TOO_SMALL : errOK;
  }
  if (out_size != nullptr) *out_size = 0;
  return ERR_PROPERTY_NOT_FOUND;
}

tERROR SetProperty(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (WritesToIo(prop) || prop == PROP_ACCESS_MODE) {
    if (d->m_hHashedIO == nullptr) {
      if (out_size != nullptr) *out_size = 0;
      return ERR_NOT_INITIALIZED;
    }
    tERROR result = PropSet(d->m_hHashedIO, out_size, prop, buffer, size);
    // On an open container the hidden bit follows what the IO reports after the change,
    // whatever its outcome. Before ObjectInitDone no file of this container is open: the path
    // may name another writer's file, and ObjectInitDone applies the access once it is open.
    if (prop == PROP_ACCESS_MODE && HeaderLoaded(d)) UpdateHiddenAttribute(obj);
    return result;
  }
  if (prop == PROP_SCRAMBLE_MODE) {
    if (size < sizeof(tDWORD)) return ERR_BUFFER_TOO_SMALL;
    if (buffer == nullptr) return ERR_INVALID_PARAMETER;
    tDWORD mode;
    std::memcpy(&mode, buffer, sizeof(mode));
    if (mode > SCRAMBLE_XOR) return ERR_INVALID_PARAMETER;
    d->m_nScrambleMode = mode;
    return errOK;
  }
  if (prop == PROP_SCRAMBLE_KEY) {
    if (out_size != nullptr) *out_size = 0;
    d->m_nKeyLength = 0;  // no key from here on unless the new one is kept
    if (size == 0) return errOK;
    if (buffer == nullptr) return ERR_INVALID_PARAMETER;
    void* key = d->m_pKey;
    tERROR result = MemRealloc(obj, &key, d->m_pKey, size);
    if (HV_SUCCEEDED(result)) {
      d->m_pKey = static_cast<tBYTE*>(key);
      std::memcpy(d->m_pKey, buffer, size);
      d->m_nKeyLength = size;
    }
    return result;
  }
  if (out_size != nullptr) *out_size = 0;
  return ERR_PROPERTY_NOT_FOUND;
}

}  // namespace hv::container
