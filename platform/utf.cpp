// UTF-8 / UTF-16 conversion with escaped bytes for names that are not UTF-8.
#include "platform/utf.h"

#include <cstdint>

namespace hv::platform {
namespace {

// Decodes one well-formed UTF-8 sequence at bytes[i]; returns its length (0 if none).
size_t DecodeOne(std::string_view bytes, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(bytes[i + k]); };
  uint8_t lead = b(0);
  size_t n;
  char32_t v;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    v = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    v = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    v = lead & 0x07;
  } else {
    return 0;
  }
  if (i + n > bytes.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10FFFF ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return n;
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string BytesToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {  // most names are ASCII: one unit each
      out.push_back(static_cast<char16_t>(bytes[i]));
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeOne(bytes, i, &cp);
    if (n == 0) {
      out.push_back(static_cast<char16_t>(0xDC00 + static_cast<uint8_t>(bytes[i])));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

namespace {

// UTF-16 to bytes. Lone surrogates other than escaped bytes are refused when strict, else
// written in the 3-byte form of their unit. Sets *escaped when an escaped byte was met.
bool EncodeUtf16(std::u16string_view text, bool strict, std::string* out, bool* escaped) {
  out->clear();
  out->reserve(text.size());
  *escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u < 0x80) {  // most names are ASCII: one byte each
      out->push_back(static_cast<char>(u));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                    (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      AppendUtf8(cp, out);
      ++i;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      out->push_back(static_cast<char>(u - 0xDC00));
      *escaped = true;
    } else if (u >= 0xD800 && u <= 0xDFFF && strict) {
      return false;
    } else {
      AppendUtf8(u, out);
    }
  }
  return true;
}

}  // namespace

bool Utf16ToBytes(std::u16string_view text, std::string* out) {
  bool escaped;
  if (!EncodeUtf16(text, true, out, &escaped)) return false;
  // Escaped bytes must read back as themselves, or two texts would share these bytes.
  if (escaped && BytesToUtf16(*out) != text) return false;
  return true;
}

std::string Utf16ToBytesLenient(std::u16string_view text) {
  std::string out;
  bool escaped;
  EncodeUtf16(text, false, &out, &escaped);
  return out;
}

size_t Utf16Length(const WCHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace hv::platform
