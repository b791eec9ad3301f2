// Properties: the rows of the interface's table, the kernel's own properties of every object
// and dynamic values.
//
// Who serves an id, in this order:
//   1. the interface's row of that id (the first one), if it serves the direction: a get
//      routine serves every read and a set routine every write; else a constant (pfCONST:
//      the value word itself, little-endian, size bytes; pfCONST|pfCONST_PTR: size bytes at
//      the value address) or a field (pfFIELD: size bytes at offset value of the data block)
//      is read, and a pfFIELD|pfFIELD_WRITE field is written;
//   2. the kernel's properties PROP_INTERFACE_ID, PROP_PLUGIN_ID, PROP_INTERFACE_VERSION
//      (the registered values, 4 bytes, read-only);
//   3. a row that exists but does not serve the direction: ERR_PROPERTY_NOT_FOUND on a read,
//      ERR_READ_ONLY on a write;
//   4. a dynamic value of the object: any other id is stored by PropSet (as given) and read
//      back by PropGet; ERR_PROPERTY_NOT_FOUND before it was set.
//
// Sizes: a null buffer with size 0 asks for the size (out size = needed, success); a null
// buffer with another size is ERR_INVALID_PARAMETER; a shorter buffer gives
// ERR_BUFFER_TOO_SMALL with the size needed. A constant or field row of a text type (0x09,
// 0x0A) gives its bytes up to and including the first UTF-16 terminator within size. A
// field write of fewer bytes than the field zero-fills the rest; more bytes than the field
// is ERR_BUFFER_TOO_SMALL.
//
// Text properties (types 0x09 and 0x0A) are kept at this raw level (PropGet, PropSet, the
// rows' constants, fields and routines, dynamic values) in the object's own code page, with
// their terminator: the value of its PROP_CODEPAGE (1200 or CP_NARROW) when its interface
// has a row for it, else CP_NARROW. So an object that declares PROP_CODEPAGE 1200 deals in
// UTF-16LE texts, and one that declares nothing (the storage, the container, the restorer)
// in 8-bit texts, as their routines and constants are written. PropGetStr and PropSetStr
// convert between that code page and the caller's (1200 or CP_NARROW); on an id of another
// type they give ERR_INVALID_PARAMETER, and any other code page gives ERR_NOT_SUPPORTED.
// PropSetStr's out size is the bytes taken from the caller's buffer (the terminator included
// when one was met).
//
// Required properties: see Kernel::PropertyPending in kernel.h.

#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel_state.h"
#include "kernel/text.h"

namespace hv::kernel {
namespace {

enum class Serve { kRow, kKernel, kUnserved, kDynamic };

bool ReadsFromRow(const PropertyRow* row) {
  return row->get != nullptr || (row->flags & (pfCONST | pfFIELD)) != 0;
}

bool WritesToRow(const PropertyRow* row) {
  return row->set != nullptr || ((row->flags & pfFIELD) && (row->flags & pfFIELD_WRITE));
}

bool IsKernelProperty(tPROPID prop) {
  return prop == PROP_INTERFACE_ID || prop == PROP_PLUGIN_ID || prop == PROP_INTERFACE_VERSION;
}

tDWORD KernelValue(const InterfaceRec* iface, tPROPID prop) {
  if (prop == PROP_INTERFACE_ID) return iface->iid;
  if (prop == PROP_PLUGIN_ID) return iface->pid;
  return iface->version;
}

// Bytes of a text value in cp up to and including its first terminator.
size_t TextExtent(const unsigned char* bytes, size_t size, tCODEPAGE cp) {
  if (cp != CP_UNICODE) {
    for (size_t i = 0; i < size; ++i) {
      if (bytes[i] == 0) return i + 1;
    }
    return size;
  }
  for (size_t i = 0; i + 1 < size; i += 2) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) return i + 2;
  }
  return size;
}

// Copies value (n bytes) out under the size rules.
tERROR CopyOut(const void* value, size_t n, tDWORD* out_size, void* buffer, tDWORD size) {
  if (n > 0xFFFFFFFFu) return ERR_UNEXPECTED;
  if (buffer == nullptr) {
    if (size != 0) return ERR_INVALID_PARAMETER;
    *out_size = static_cast<tDWORD>(n);
    return errOK;
  }
  *out_size = static_cast<tDWORD>(n);
  if (size < n) return ERR_BUFFER_TOO_SMALL;
  if (n != 0) std::memcpy(buffer, value, n);
  return errOK;
}

// The code page of obj's raw texts: its PROP_CODEPAGE when a row of its interface gives 1200
// or CP_NARROW, else CP_NARROW.
tCODEPAGE RawCodePage(hOBJECT obj, const InterfaceRec* iface) {
  const PropertyRow* row = iface->Row(PROP_CODEPAGE);
  if (row == nullptr) return CP_NARROW;
  tCODEPAGE cp = 0;
  if (row->get != nullptr) {
    unsigned char le[4] = {};
    tDWORD got = 0;
    if (HV_FAILED(row->get(obj, &got, PROP_CODEPAGE, le, sizeof(le))) || got != 4) return CP_NARROW;
    cp = le[0] | (le[1] << 8) | (le[2] << 16) | (static_cast<tCODEPAGE>(le[3]) << 24);
  } else if ((row->flags & pfCONST) && !(row->flags & pfCONST_PTR)) {
    cp = static_cast<tCODEPAGE>(row->value);
  } else if ((row->flags & pfFIELD) && row->size == 4 && row->value + 4 <= iface->data_size) {
    std::memcpy(&cp, static_cast<const char*>(obj->data) + row->value, 4);
  }
  return cp == CP_UNICODE ? CP_UNICODE : CP_NARROW;
}

// Reads a constant or field row.
tERROR ReadRowValue(hOBJECT obj, const InterfaceRec* iface, const PropertyRow* row,
                    tDWORD* out_size, void* buffer, tDWORD size) {
  // Most rows are numbers: their bytes are gathered on the stack.
  unsigned char small[64] = {};
  std::vector<unsigned char> large;
  unsigned char* bytes = small;
  if (row->size > sizeof(small)) {
    large.assign(row->size, 0);
    bytes = large.data();
  }
  const size_t count = row->size;
  if (row->flags & pfCONST) {
    if (row->flags & pfCONST_PTR) {
      if (row->size != 0 && row->value == 0) return ERR_UNEXPECTED;
      if (row->size != 0) std::memcpy(bytes, reinterpret_cast<const void*>(row->value), row->size);
    } else {
      for (size_t i = 0; i < count && i < sizeof(row->value); ++i) {
        bytes[i] =
            static_cast<unsigned char>((static_cast<uint64_t>(row->value) >> (8 * i)) & 0xFF);
      }
    }
  } else {
    // pfFIELD; the registration checked that the field lies within the data block.
    if (static_cast<uint64_t>(row->value) + row->size > iface->data_size) return ERR_UNEXPECTED;
    if (row->size != 0)
      std::memcpy(bytes, static_cast<const char*>(obj->data) + row->value, row->size);
  }
  size_t n = count;
  if (PropIsString(row->id)) n = TextExtent(bytes, n, RawCodePage(obj, iface));
  return CopyOut(bytes, n, out_size, buffer, size);
}

tERROR WriteField(hOBJECT obj, const InterfaceRec* iface, const PropertyRow* row, tDWORD* out_size,
                  const void* buffer, tDWORD size) {
  if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
  if (static_cast<uint64_t>(row->value) + row->size > iface->data_size) return ERR_UNEXPECTED;
  if (size > row->size) {
    *out_size = row->size;
    return ERR_BUFFER_TOO_SMALL;
  }
  char* field = static_cast<char*>(obj->data) + row->value;
  if (size != 0) std::memcpy(field, buffer, size);
  std::memset(field + size, 0, row->size - size);
  *out_size = size;
  return errOK;
}

void ClearPending(ObjectHeader* h, tPROPID prop) {
  std::lock_guard<std::mutex> lock(h->mu);
  h->pending.erase(prop);
}

}  // namespace

tERROR PropGetImpl(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size) {
  tDWORD local = 0;
  if (out_size == nullptr) out_size = &local;
  *out_size = 0;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  ObjectHeader* h = Lookup(obj);
  if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
  const InterfaceRec* iface = h->iface;
  const PropertyRow* row = iface->Row(prop);
  if (row != nullptr && ReadsFromRow(row)) {
    if (row->get != nullptr) return row->get(obj, out_size, prop, buffer, size);
    return ReadRowValue(obj, iface, row, out_size, buffer, size);
  }
  if (IsKernelProperty(prop)) {
    tDWORD v = KernelValue(iface, prop);
    unsigned char le[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                           static_cast<unsigned char>(v >> 16),
                           static_cast<unsigned char>(v >> 24)};
    return CopyOut(le, sizeof(le), out_size, buffer, size);
  }
  if (row != nullptr) return ERR_PROPERTY_NOT_FOUND;
  // Copied out under the object's lock (no module code runs there): no copy of its own.
  std::lock_guard<std::mutex> lock(h->mu);
  auto it = h->dynamic.find(prop);
  if (it == h->dynamic.end()) return ERR_PROPERTY_NOT_FOUND;
  return CopyOut(it->second.data(), it->second.size(), out_size, buffer, size);
}

tERROR PropSetImpl(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size) {
  tDWORD local = 0;
  if (out_size == nullptr) out_size = &local;
  *out_size = 0;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  ObjectHeader* h = Lookup(obj);
  if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
  const InterfaceRec* iface = h->iface;
  const PropertyRow* row = iface->Row(prop);
  tERROR e;
  if (row != nullptr && WritesToRow(row)) {
    e = row->set != nullptr ? row->set(obj, out_size, prop, buffer, size)
                            : WriteField(obj, iface, row, out_size, buffer, size);
  } else if (row != nullptr || IsKernelProperty(prop)) {
    return ERR_READ_ONLY;
  } else {
    if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
    std::string value(static_cast<const char*>(buffer), buffer == nullptr ? 0 : size);
    std::lock_guard<std::mutex> lock(h->mu);
    h->dynamic[prop] = std::move(value);
    *out_size = size;
    e = errOK;
  }
  if (HV_SUCCEEDED(e)) ClearPending(h, prop);
  return e;
}

namespace {

tERROR PropGetStrImpl(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size,
                      tCODEPAGE cp) {
  tDWORD local = 0;
  if (out_size == nullptr) out_size = &local;
  *out_size = 0;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  if (!PropIsString(prop)) return ERR_INVALID_PARAMETER;
  if (cp != CP_UNICODE && cp != CP_NARROW) return ERR_NOT_SUPPORTED;
  if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
  // Most values fit a small buffer on the stack: one read takes them. A larger one is sized,
  // then read; the raw value may change between the size query and the read: retry a few
  // times. Two bytes are kept free behind the value for its terminator.
  char small[258];
  std::vector<char> large;
  char* raw = small;
  size_t raw_size = sizeof(small) - 2;
  tDWORD got = 0;
  tERROR e = PropGetImpl(obj, &got, prop, raw, static_cast<tDWORD>(raw_size));
  if (HV_FAILED(e) && e != ERR_BUFFER_TOO_SMALL) return e;
  for (int attempt = 0; attempt < 4 && e == ERR_BUFFER_TOO_SMALL; ++attempt) {
    tDWORD needed = 0;
    e = PropGetImpl(obj, &needed, prop, nullptr, 0);
    if (HV_FAILED(e) && !(e == ERR_BUFFER_TOO_SMALL && needed != 0)) return e;
    large.assign(size_t{needed} + 2, 0);
    raw = large.data();
    raw_size = needed;
    got = 0;
    e = PropGetImpl(obj, &got, prop, raw, needed);
  }
  if (HV_FAILED(e)) return e;
  if (got > raw_size) got = static_cast<tDWORD>(raw_size);
  ObjectHeader* h = Lookup(obj);
  if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
  const tCODEPAGE raw_cp = RawCodePage(obj, h->iface);
  if (raw_cp == cp) {
    // The same code page both ways: the text is the raw value up to its first NUL unit.
    const size_t unit = TerminatorSize(cp);
    size_t length = 0;
    while (length + unit <= got && !(raw[length] == 0 && (unit == 1 || raw[length + 1] == 0)))
      length += unit;
    std::memset(raw + length, 0, unit);  // within the two bytes kept free at the most
    return CopyOut(raw, length + unit, out_size, buffer, size);
  }
  std::u16string text;
  DecodeText(raw, got, raw_cp, &text);
  std::string bytes;
  if (!EncodeText(text, cp, &bytes)) return ERR_NOT_SUPPORTED;
  bytes.append(TerminatorSize(cp), '\0');
  return CopyOut(bytes.data(), bytes.size(), out_size, buffer, size);
}

tERROR PropSetStrImpl(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size,
                      tCODEPAGE cp) {
  tDWORD local = 0;
  if (out_size == nullptr) out_size = &local;
  *out_size = 0;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  if (!PropIsString(prop)) return ERR_INVALID_PARAMETER;
  if (cp != CP_UNICODE && cp != CP_NARROW) return ERR_NOT_SUPPORTED;
  if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t unit = TerminatorSize(cp);
  // The text's bytes and the bytes taken from the buffer.
  size_t text_bytes = 0;
  size_t taken = 0;
  if (buffer != nullptr) {
    size_t limit = size == 0 ? SIZE_MAX : size - size % unit;
    bool terminated = false;
    while (text_bytes < limit) {
      bool nul = unit == 1 ? bytes[text_bytes] == 0
                           : (bytes[text_bytes] == 0 && bytes[text_bytes + 1] == 0);
      if (nul) {
        terminated = true;
        break;
      }
      text_bytes += unit;
    }
    taken = terminated ? text_bytes + unit : (size == 0 ? text_bytes : size);
  }
  if (taken > 0xFFFFFFFFu) return ERR_INVALID_PARAMETER;
  ObjectHeader* h = Lookup(obj);
  if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
  tCODEPAGE raw_cp = RawCodePage(obj, h->iface);
  std::string raw;
  if (raw_cp == cp) {
    // The same code page both ways (the conversions are lossless): the text's bytes as given.
    if (text_bytes != 0) raw.assign(reinterpret_cast<const char*>(bytes), text_bytes);
  } else {
    std::u16string text;
    if (text_bytes != 0) DecodeText(buffer, text_bytes, cp, &text);
    EncodeText(text, raw_cp, &raw);
  }
  raw.append(TerminatorSize(raw_cp), '\0');
  if (raw.size() > 0xFFFFFFFFu) return ERR_INVALID_PARAMETER;
  tDWORD consumed = 0;
  tERROR e = PropSetImpl(obj, &consumed, prop, raw.data(), static_cast<tDWORD>(raw.size()));
  if (HV_SUCCEEDED(e)) *out_size = static_cast<tDWORD>(taken);
  return e;
}

}  // namespace

// ---- System-table slots ----

tERROR SysPropGet(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size) {
  if (out_size != nullptr) *out_size = 0;
  if (tERROR e = FaultHit("PropGet")) return e;
  return Guarded([&] { return PropGetImpl(obj, out_size, prop, buffer, size); });
}

namespace {

// A fixed-size read for the typed getters: zero when the value cannot be read.
template <typename T>
T ReadFixed(hOBJECT obj, tPROPID prop) {
  unsigned char buf[sizeof(T)] = {};
  tDWORD got = 0;
  tERROR e = Guarded([&] { return PropGetImpl(obj, &got, prop, buf, sizeof(buf)); });
  if (HV_FAILED(e)) return 0;
  T v = 0;
  for (size_t i = 0; i < sizeof(T) && i < got; ++i)
    v |= static_cast<T>(static_cast<T>(buf[i]) << (8 * i));
  return v;
}

}  // namespace

tBOOL SysPropGetBool(hOBJECT obj, tPROPID prop) {
  if (FaultHit("PropGetBool") != errOK) return 0;
  return ReadFixed<tDWORD>(obj, prop) != 0 ? 1 : 0;
}

tDWORD SysPropGetDword(hOBJECT obj, tPROPID prop) {
  if (FaultHit("PropGetDword") != errOK) return 0;
  return ReadFixed<tDWORD>(obj, prop);
}

tQWORD SysPropGetQword(hOBJECT obj, tPROPID prop) {
  if (FaultHit("PropGetQword") != errOK) return 0;
  return ReadFixed<tQWORD>(obj, prop);
}

tERROR SysPropSet(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size) {
  if (out_size != nullptr) *out_size = 0;
  if (tERROR e = FaultHit("PropSet")) return e;
  return Guarded([&] { return PropSetImpl(obj, out_size, prop, buffer, size); });
}

namespace {

tERROR SetFixed(hOBJECT obj, tPROPID prop, tDWORD value) {
  unsigned char le[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                         static_cast<unsigned char>(value >> 16),
                         static_cast<unsigned char>(value >> 24)};
  return Guarded([&] { return PropSetImpl(obj, nullptr, prop, le, sizeof(le)); });
}

}  // namespace

tERROR SysPropSetBool(hOBJECT obj, tPROPID prop, tBOOL value) {
  if (tERROR e = FaultHit("PropSetBool")) return e;
  return SetFixed(obj, prop, static_cast<tDWORD>(value));
}

tERROR SysPropSetDword(hOBJECT obj, tPROPID prop, tDWORD value) {
  if (tERROR e = FaultHit("PropSetDword")) return e;
  return SetFixed(obj, prop, value);
}

tERROR SysPropGetStr(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size,
                     tCODEPAGE cp) {
  if (out_size != nullptr) *out_size = 0;
  if (tERROR e = FaultHit("PropGetStr")) return e;
  return Guarded([&] { return PropGetStrImpl(obj, out_size, prop, buffer, size, cp); });
}

tERROR SysPropSetStr(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size,
                     tCODEPAGE cp) {
  if (out_size != nullptr) *out_size = 0;
  if (tERROR e = FaultHit("PropSetStr")) return e;
  return Guarded([&] { return PropSetStrImpl(obj, out_size, prop, buffer, size, cp); });
}

tERROR SysPropIsPresent(hOBJECT obj, tPROPID prop) {
  if (tERROR e = FaultHit("PropIsPresent")) return e;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    ObjectHeader* h = Lookup(obj);
    if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
    if (h->iface->Row(prop) != nullptr || IsKernelProperty(prop)) return errOK;
    std::lock_guard<std::mutex> lock(h->mu);
    return h->dynamic.count(prop) != 0 ? errOK : ERR_PROPERTY_NOT_FOUND;
  });
}

tERROR SysPropDelete(hOBJECT obj, tPROPID prop) {
  if (tERROR e = FaultHit("PropDelete")) return e;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    ObjectHeader* h = Lookup(obj);
    if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
    if (h->iface->Row(prop) != nullptr || IsKernelProperty(prop)) return ERR_READ_ONLY;
    std::lock_guard<std::mutex> lock(h->mu);
    return h->dynamic.erase(prop) != 0 ? errOK : ERR_PROPERTY_NOT_FOUND;
  });
}

tERROR SysPropRequired(hOBJECT obj, tPROPID prop, tDWORD flag) {
  if (tERROR e = FaultHit("PropRequired")) return e;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    ObjectHeader* h = Lookup(obj);
    if (h == nullptr) return ERR_OBJECT_NOT_FOUND;
    std::lock_guard<std::mutex> lock(h->mu);
    if (flag != 0) {
      h->pending.insert(prop);
    } else {
      h->pending.erase(prop);
    }
    return errOK;
  });
}

}  // namespace hv::kernel
