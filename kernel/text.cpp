/*
 * Converts between UTF-16 and the bytes of the two supported code pages, leaving the UTF-8 work to
 * the platform functions. Decoding stops at the first NUL, while encoding writes all units it is
 * given and adds no terminator.
 */
#include "kernel/text.h"

#include <cstring>

#include "host/abi/ids.h"
#include "platform/utf.h"

namespace hv::kernel {

std::u16string Widen(std::string_view bytes) { return platform::BytesToUtf16(bytes); }

std::string Narrow(std::u16string_view text) { return platform::Utf16ToBytesLenient(text); }

bool DecodeText(const void* buffer, size_t size, tCODEPAGE cp, std::u16string* out) {
  out->clear();
  if (cp == CP_UNICODE) {
    // An odd last byte is dropped: 5 bytes give 2 units.
    size_t units = size / 2;
    out->resize(units);
    if (units) std::memcpy(out->data(), buffer, units * 2);
    size_t nul = out->find(u'\0');
    if (nul != std::u16string::npos) out->resize(nul);
    return true;
  }
  if (cp == CP_NARROW) {
    std::string_view bytes(static_cast<const char*>(buffer), size);
    size_t nul = bytes.find('\0');
    if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
    *out = Widen(bytes);
    return true;
  }
  // On this path out is already empty, whereas EncodeText leaves its out untouched when it fails.
  return false;
}

bool EncodeText(std::u16string_view text, tCODEPAGE cp, std::string* out) {
  if (cp == CP_UNICODE) {
    out->assign(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    return true;
  }
  if (cp == CP_NARROW) {
    *out = Narrow(text);
    return true;
  }
  return false;
}

size_t TerminatorSize(tCODEPAGE cp) { return cp == CP_UNICODE ? 2 : 1; }

}  // namespace hv::kernel
