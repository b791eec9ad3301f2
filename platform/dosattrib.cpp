// Encoding and decoding of user.DOSATTRIB.
#include "platform/dosattrib.h"

#include <cstring>

namespace hv::platform {
namespace {

constexpr uint32_t kValidAttrib = 0x1;
constexpr uint32_t kValidCreateTime = 0x10;

// Little-endian reads bounded by the blob; every read checks its room first.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool Align(size_t a) {
    size_t p = (pos_ + a - 1) / a * a;
    if (p > b_.size()) return false;
    pos_ = p;
    return true;
  }
  bool U16(uint16_t* v) { return Get(v, 2); }
  bool U32(uint32_t* v) { return Get(v, 4); }
  bool U64(uint64_t* v) { return Get(v, 8); }
  bool Skip(size_t n) {
    if (b_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  // The NUL-terminated text at the start; false when there is no NUL.
  bool Text(std::string_view* text) {
    size_t nul = b_.find('\0', pos_);
    if (nul == std::string_view::npos) return false;
    *text = b_.substr(pos_, nul - pos_);
    pos_ = nul + 1;
    return true;
  }

 private:
  template <typename T>
  bool Get(T* v, size_t n) {
    if (b_.size() - pos_ < n) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i)
      x |= static_cast<uint64_t>(static_cast<uint8_t>(b_[pos_ + i])) << (8 * i);
    *v = static_cast<T>(x);
    pos_ += n;
    return true;
  }
  std::string_view b_;
  size_t pos_ = 0;
};

void Put(std::string* out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// "0x1a" (letter case ignored); at most 8 hex digits.
std::optional<DWORD> ParseHex(std::string_view t) {
  if (t.size() < 3 || t.size() > 10 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X'))
    return std::nullopt;
  DWORD v = 0;
  for (size_t i = 2; i < t.size(); ++i) {
    char c = t[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    v = (v << 4) | static_cast<DWORD>(d);
  }
  return v;
}

}  // namespace

std::string EncodeDosAttrib(DWORD attributes, uint64_t create_time) {
  std::string out;
  out.reserve(24);
  Put(&out, 0, 2);                                // empty attribute text and its pad
  Put(&out, 5, 2);                                // version
  Put(&out, 5, 2);                                // union level
  Put(&out, 0, 2);                                // pad to 4
  Put(&out, kValidAttrib | kValidCreateTime, 4);  // valid flags
  Put(&out, attributes, 4);
  Put(&out, create_time, 8);
  return out;
}

std::optional<DosInfo> DecodeDosAttrib(std::string_view blob) {
  Reader r(blob);
  std::string_view text;
  if (!r.Text(&text)) {
    // No NUL at all: the legacy text form alone.
    auto v = ParseHex(blob);
    if (!v) return std::nullopt;
    return DosInfo{*v, std::nullopt};
  }
  uint16_t version = 0, level = 0;
  if (!r.Align(2) || !r.U16(&version)) {
    // The text and nothing behind it: the legacy form with its NUL.
    auto v = ParseHex(text);
    if (!v) return std::nullopt;
    return DosInfo{*v, std::nullopt};
  }
  if (!r.U16(&level) || level != version || !r.Align(4)) return std::nullopt;
  DosInfo info;
  uint32_t flags = 0, attrib = 0;
  uint64_t create = 0;
  switch (version) {
    case 1:  // attrib, ea_size, size, alloc_size, create_time, change_time
      if (!r.U32(&attrib) || !r.Skip(4 + 8 + 8) || !r.U64(&create) || !r.Skip(8))
        return std::nullopt;
      info.attributes = attrib;
      info.create_time = create;
      break;
    case 2:  // flags, attrib, ea_size, size, alloc_size, create_time, change, write, name
      if (!r.U32(&flags) || !r.U32(&attrib) || !r.Skip(4 + 8 + 8) || !r.U64(&create))
        return std::nullopt;
      info.attributes = attrib;
      info.create_time = create;
      break;
    case 3:  // valid_flags, attrib, ea_size, size, alloc_size, create_time
      if (!r.U32(&flags) || !r.U32(&attrib) || !r.Skip(4 + 8 + 8) || !r.U64(&create))
        return std::nullopt;
      break;
    case 4:  // valid_flags, attrib, itime, create_time
      if (!r.U32(&flags) || !r.U32(&attrib) || !r.Skip(8) || !r.U64(&create)) return std::nullopt;
      break;
    case 5:  // valid_flags, attrib, create_time
      if (!r.U32(&flags) || !r.U32(&attrib) || !r.U64(&create)) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  if (version >= 3) {
    if (flags & kValidAttrib) info.attributes = attrib;
    if (flags & kValidCreateTime) info.create_time = create;
  }
  // A blob whose text is not empty carries the attributes in text as well.
  if (!info.attributes && !text.empty()) info.attributes = ParseHex(text);
  return info;
}

}  // namespace hv::platform
