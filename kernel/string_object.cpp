// The host string object (IID_STRING): one UTF-16 text, moved in and out in a code page.
//
// Sizes are bytes in the code page of the call; ranges are (start << 16) | count in UTF-16
// units, count 0xFFFF meaning "to the end". Supported code pages: CP_UNICODE (UTF-16LE) and
// CP_NARROW (UTF-8 with the lossless byte escape of text.h); any other is ERR_NOT_SUPPORTED.
// A text never holds a NUL: every import ends at the first NUL it meets.
//
// Out sizes: exports and Length report the bytes produced (or needed); imports report the
// bytes taken from their source, the terminator included when one was met.
//
// A string object is not locked: callers that share one between threads serialise writers
// against everything else themselves (the storage does it with its lock).

#include <cstring>
#include <string>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/builtin_interfaces.h"
#include "kernel/builtin_object_impl.h"
#include "kernel/text.h"

namespace hv::kernel {
namespace {

struct StringState {
  std::u16string text;
};

constexpr uint32_t kStringMark = 0x53545247;  // "STRG"
constexpr char16_t kDefaultSeparator = u'/';

extern const StringTable kStringTable;

tERROR Enter(const char* op, hOBJECT str, StringState** out) {
  return builtin::Enter(op, str, &kStringTable, kStringMark, out);
}

bool KnownCodePage(tCODEPAGE cp) { return cp == CP_UNICODE || cp == CP_NARROW; }

// Resolves a range against text: ERR_STRING_RANGE when it does not lie within it.
tERROR ResolveRange(const std::u16string& text, tSTR_RANGE range, size_t* start, size_t* count) {
  size_t s = range >> 16;
  size_t c = range & 0xFFFF;
  if (s > text.size()) return ERR_STRING_RANGE;
  if (c == 0xFFFF) c = text.size() - s;
  if (c > text.size() - s) return ERR_STRING_RANGE;
  *start = s;
  *count = c;
  return errOK;
}

// The bytes of a range in cp, without terminator.
tERROR EncodeRange(const std::u16string& text, tSTR_RANGE range, tCODEPAGE cp, std::string* out) {
  size_t start, count;
  tERROR e = ResolveRange(text, range, &start, &count);
  if (HV_FAILED(e)) return e;
  if (!EncodeText(std::u16string_view(text).substr(start, count), cp, out))
    return ERR_NOT_SUPPORTED;
  return errOK;
}

bool FitsDword(size_t n) { return n <= 0xFFFFFFFFu; }

// Reads a text from size bytes of buffer in cp (size 0: up to the terminator). The text ends
// at the first NUL; *consumed gets the bytes taken, that NUL included.
tERROR ReadBuffer(const void* buffer, tDWORD size, tCODEPAGE cp, std::u16string* text,
                  tDWORD* consumed) {
  if (!KnownCodePage(cp)) return ERR_NOT_SUPPORTED;
  text->clear();
  *consumed = 0;
  if (buffer == nullptr) return size == 0 ? errOK : ERR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  size_t unit = TerminatorSize(cp);
  // Bytes of the text proper, and whether a terminator follows within the buffer.
  size_t text_bytes = 0;
  bool terminated = false;
  if (size == 0) {
    if (unit == 1) {
      text_bytes = std::strlen(static_cast<const char*>(buffer));
    } else {
      while (bytes[text_bytes] != 0 || bytes[text_bytes + 1] != 0) text_bytes += 2;
    }
    terminated = true;
  } else {
    size_t limit = size - size % unit;
    while (text_bytes < limit) {
      bool nul = unit == 1 ? bytes[text_bytes] == 0
                           : (bytes[text_bytes] == 0 && bytes[text_bytes + 1] == 0);
      if (nul) {
        terminated = true;
        break;
      }
      text_bytes += unit;
    }
  }
  size_t taken = text_bytes + (terminated ? unit : 0);
  if (size != 0 && taken < size && !terminated) taken = size;  // an odd trailing byte of UTF-16
  if (!FitsDword(taken)) return ERR_INVALID_PARAMETER;
  if (!DecodeText(buffer, text_bytes, cp, text)) return ERR_NOT_SUPPORTED;
  *consumed = static_cast<tDWORD>(taken);
  return errOK;
}

// Reads the text of a text property of source, in UTF-16. The value may change between the
// size query and the read; a few attempts absorb that.
tERROR ReadProp(hOBJECT source, tPROPID prop, std::u16string* text, tDWORD* consumed) {
  if (source == nullptr || source->sys == nullptr) return ERR_INVALID_PARAMETER;
  tERROR e = errOK;
  for (int attempt = 0; attempt < 4; ++attempt) {
    tDWORD needed = 0;
    e = PropGetStr(source, &needed, prop, nullptr, 0, CP_UNICODE);
    if (HV_FAILED(e) && e != ERR_BUFFER_TOO_SMALL) return e;
    if (needed == 0) {  // an empty value
      text->clear();
      *consumed = 0;
      return errOK;
    }
    std::vector<char> buf(needed + 2, 0);  // room for a terminator the value may lack
    tDWORD got = 0;
    e = PropGetStr(source, &got, prop, buf.data(), needed, CP_UNICODE);
    if (e == ERR_BUFFER_TOO_SMALL) continue;
    if (HV_FAILED(e)) return e;
    if (got > needed) got = needed;
    DecodeText(buf.data(), got, CP_UNICODE, text);
    *consumed = got;
    return errOK;
  }
  return e;
}

// Reads a range of another string object through its own interface.
tERROR ReadString(hOBJECT str, hOBJECT source, tSTR_RANGE range, std::u16string* text,
                  tDWORD* consumed) {
  if (source == nullptr) return ERR_INVALID_PARAMETER;
  if (HV_FAILED(ObjCheck(str, source, IID_STRING, PID_ANY))) return ERR_UNSUPPORTED_INTERFACE;
  const StringTable* table = Str(source);
  tERROR e = errOK;
  for (int attempt = 0; attempt < 4; ++attempt) {
    tDWORD needed = 0;
    e = table->ExportToBuffer(source, &needed, range, nullptr, 0, CP_UNICODE, 0);
    if (HV_FAILED(e)) return e;
    std::vector<char> buf(needed + 2, 0);
    tDWORD got = 0;
    e = table->ExportToBuffer(source, &got, range, buf.data(), needed, CP_UNICODE, 0);
    if (e == ERR_BUFFER_TOO_SMALL) continue;
    if (HV_FAILED(e)) return e;
    if (got > needed) got = needed;
    DecodeText(buf.data(), got, CP_UNICODE, text);
    *consumed = got;
    return errOK;
  }
  return e;
}

// Replaces or extends the text; the state changes only when every earlier step succeeded.
tERROR Store(StringState* s, std::u16string&& text, bool append, tDWORD consumed,
             tDWORD* out_size) {
  if (append) {
    s->text += text;
  } else {
    s->text = std::move(text);
  }
  if (out_size != nullptr) *out_size = consumed;
  return errOK;
}

// ---- The interface's methods (slot order) ----

// 0: the range as a text property of target (PropSetStr in UTF-16).
tERROR ExportToProp(hOBJECT str, tDWORD* out_size, tSTR_RANGE range, hOBJECT target, tPROPID prop) {
  return builtin::Guard([&]() -> tERROR {
    StringState* s;
    tERROR e = Enter("ExportToProp", str, &s);
    if (HV_FAILED(e)) return e;
    if (target == nullptr || target->sys == nullptr) return ERR_INVALID_PARAMETER;
    std::string bytes;
    e = EncodeRange(s->text, range, CP_UNICODE, &bytes);
    if (HV_FAILED(e)) return e;
    bytes.append(2, '\0');
    if (!FitsDword(bytes.size())) return ERR_INVALID_PARAMETER;
    tDWORD written = 0;
    e = PropSetStr(target, &written, prop, bytes.data(), static_cast<tDWORD>(bytes.size()),
                   CP_UNICODE);
    if (out_size != nullptr) *out_size = HV_SUCCEEDED(e) ? written : 0;
    return e;
  });
}

// 2: the range into buffer in cp. Null buffer and size 0: only the size. The terminator is
// counted and written only under STR_FLAG_WITH_TERMINATOR. A short buffer receives nothing.
tERROR ExportToBuffer(hOBJECT str, tDWORD* out_size, tSTR_RANGE range, void* buffer, tDWORD size,
                      tCODEPAGE cp, tDWORD flags) {
  return builtin::Guard([&]() -> tERROR {
    StringState* s;
    tERROR e = Enter("ExportToBuffer", str, &s);
    if (HV_FAILED(e)) return e;
    std::string bytes;
    e = EncodeRange(s->text, range, cp, &bytes);
    if (HV_FAILED(e)) return e;
    size_t term = (flags & STR_FLAG_WITH_TERMINATOR) ? TerminatorSize(cp) : 0;
    size_t needed = bytes.size() + term;
    if (!FitsDword(needed)) return ERR_INVALID_PARAMETER;
    if (buffer == nullptr) {
      if (size != 0 || out_size == nullptr) return ERR_INVALID_PARAMETER;
      *out_size = static_cast<tDWORD>(needed);
      return errOK;
    }
    if (size < needed) {
      if (out_size != nullptr) *out_size = static_cast<tDWORD>(needed);
      return ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    std::memset(static_cast<char*>(buffer) + bytes.size(), 0, term);
    if (out_size != nullptr) *out_size = static_cast<tDWORD>(needed);
    return errOK;
  });
}

// Runs one import or append: read gives the new text and the bytes it took, which replaces
// (append false) or extends the string's text.
template <typename Read>
tERROR Take(const char* op, hOBJECT str, bool append, tDWORD* out_size, Read&& read) {
  return builtin::Guard([&]() -> tERROR {
    StringState* s;
    tERROR e = Enter(op, str, &s);
    if (HV_FAILED(e)) return e;
    std::u16string text;
    tDWORD consumed = 0;
    e = read(&text, &consumed);
    if (HV_FAILED(e)) return e;
    return Store(s, std::move(text), append, consumed, out_size);
  });
}

// 3: the text of a text property of source.
tERROR ImportFromProp(hOBJECT str, tDWORD* out_size, hOBJECT source, tPROPID prop) {
  return Take("ImportFromProp", str, false, out_size, [&](std::u16string* text, tDWORD* consumed) {
    return ReadProp(source, prop, text, consumed);
  });
}

// 4: a range of another string object (it may be this one), read through that object's
// ExportToBuffer. A source that is not a live string object: ERR_UNSUPPORTED_INTERFACE.
tERROR ImportFromString(hOBJECT str, tDWORD* out_size, hOBJECT source, tSTR_RANGE range) {
  return Take("ImportFromString", str, false, out_size,
              [&](std::u16string* text, tDWORD* consumed) {
                return ReadString(str, source, range, text, consumed);
              });
}

// 5: size bytes of buffer in cp (size 0: up to the terminator).
tERROR ImportFromBuffer(hOBJECT str, tDWORD* out_size, const void* buffer, tDWORD size,
                        tCODEPAGE cp, tDWORD /*flags*/) {
  return Take("ImportFromBuffer", str, false, out_size,
              [&](std::u16string* text, tDWORD* consumed) {
                return ReadBuffer(buffer, size, cp, text, consumed);
              });
}

// 6, 7, 8: as 3, 4, 5, appending.
tERROR AppendFromProp(hOBJECT str, tDWORD* out_size, hOBJECT source, tPROPID prop) {
  return Take("AppendFromProp", str, true, out_size, [&](std::u16string* text, tDWORD* consumed) {
    return ReadProp(source, prop, text, consumed);
  });
}

tERROR AppendFromString(hOBJECT str, tDWORD* out_size, hOBJECT source, tSTR_RANGE range) {
  return Take("AppendFromString", str, true, out_size, [&](std::u16string* text, tDWORD* consumed) {
    return ReadString(str, source, range, text, consumed);
  });
}

tERROR AppendFromBuffer(hOBJECT str, tDWORD* out_size, const void* buffer, tDWORD size,
                        tCODEPAGE cp, tDWORD /*flags*/) {
  return Take("AppendFromBuffer", str, true, out_size, [&](std::u16string* text, tDWORD* consumed) {
    return ReadBuffer(buffer, size, cp, text, consumed);
  });
}

// 10: the bytes the range takes in cp, with the terminator under STR_FLAG_WITH_TERMINATOR.
tERROR Length(hOBJECT str, tDWORD* out_size, tSTR_RANGE range, tCODEPAGE cp, tDWORD flags) {
  return builtin::Guard([&]() -> tERROR {
    StringState* s;
    tERROR e = Enter("Length", str, &s);
    if (HV_FAILED(e)) return e;
    if (out_size == nullptr) return ERR_INVALID_PARAMETER;
    std::string bytes;
    e = EncodeRange(s->text, range, cp, &bytes);
    if (HV_FAILED(e)) return e;
    size_t needed = bytes.size() + ((flags & STR_FLAG_WITH_TERMINATOR) ? TerminatorSize(cp) : 0);
    if (!FitsDword(needed)) return ERR_INVALID_PARAMETER;
    *out_size = static_cast<tDWORD>(needed);
    return errOK;
  });
}

// 19: removes the range from the text.
tERROR Clear(hOBJECT str, tSTR_RANGE range, tDWORD /*flags*/) {
  return builtin::Guard([&]() -> tERROR {
    StringState* s;
    tERROR e = Enter("Clear", str, &s);
    if (HV_FAILED(e)) return e;
    size_t start, count;
    e = ResolveRange(s->text, range, &start, &count);
    if (HV_FAILED(e)) return e;
    s->text.erase(start, count);
    return errOK;
  });
}

// 21: appends the separator (0: '/') unless the text is empty or already ends with it.
tERROR EnsureTrailingSeparator(hOBJECT str, tDWORD separator) {
  return builtin::Guard([&]() -> tERROR {
    StringState* s;
    tERROR e = Enter("EnsureTrailingSeparator", str, &s);
    if (HV_FAILED(e)) return e;
    if (separator > 0xFFFF) return ERR_INVALID_PARAMETER;
    char16_t sep = separator == 0 ? kDefaultSeparator : static_cast<char16_t>(separator);
    if (!s->text.empty() && s->text.back() != sep) s->text.push_back(sep);
    return errOK;
  });
}

tERROR ObjectInit(hOBJECT obj) { return builtin::InitState<StringState>(obj, kStringMark); }
tERROR ObjectClose(hOBJECT obj) { return builtin::CloseState<StringState>(obj, kStringMark); }

// Filler of the reserved slots.
tSTR_RESERVED StrReserved() { return builtin::Unused<tSTR_RESERVED>(); }

const StringTable kStringTable = {
    .ExportToProp = ExportToProp,
    .reserved1 = StrReserved(),
    .ExportToBuffer = ExportToBuffer,
    .ImportFromProp = ImportFromProp,
    .ImportFromString = ImportFromString,
    .ImportFromBuffer = ImportFromBuffer,
    .AppendFromProp = AppendFromProp,
    .AppendFromString = AppendFromString,
    .AppendFromBuffer = AppendFromBuffer,
    .reserved9 = StrReserved(),
    .Length = Length,
    .reserved11_18 = {StrReserved(), StrReserved(), StrReserved(), StrReserved(), StrReserved(),
                      StrReserved(), StrReserved(), StrReserved()},
    .Clear = Clear,
    .reserved20 = StrReserved(),
    .EnsureTrailingSeparator = EnsureTrailingSeparator,
};

// Slots not named stay empty.
const InternalTable kStringInternal = {.ObjectInit = ObjectInit, .ObjectClose = ObjectClose};

const PropertyRow kStringRows[] = {
    builtin::ConstRow(PROP_INTERFACE_VERSION, 1),
    builtin::ConstRow(PROP_CODEPAGE, CP_UNICODE),
};

}  // namespace

tERROR RegisterStringInterface(hOBJECT root) {
  return builtin::RegisterBuiltin(root, IID_STRING, PID_KERNEL, &kStringInternal, &kStringTable,
                                  sizeof(StringTable) / sizeof(void*), kStringRows,
                                  sizeof(kStringRows) / sizeof(kStringRows[0]),
                                  sizeof(builtin::StateBlock<StringState>));
}

}  // namespace hv::kernel
