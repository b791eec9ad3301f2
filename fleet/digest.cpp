/*
 * Computes MD5 and SHA-256 through OpenSSL's EVP interface and converts bytes to and from hex and
 * base64. A Digest owns one EVP context that Add feeds and Finish reads and restarts; Md5 and
 * Sha256 wrap that sequence for a single input. Digests are raw bytes until Hex or Base64Of turns
 * them into text, and MultipartEtag relies on that difference.
 */
#include "fleet/digest.h"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

namespace hv::fleet {

struct Digest::State {
  EVP_MD_CTX* ctx = nullptr;
  // Also runs when the Digest constructor throws, as state_ is complete by then; freeing a null
  // context does nothing.
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

const EVP_MD* Algorithm(Digest::Kind kind) {
  return kind == Digest::Kind::kMd5 ? EVP_md5() : EVP_sha256();
}

}  // namespace

Digest::Digest(Kind kind) : kind_(kind), state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, Algorithm(kind), nullptr) != 1)
    throw std::runtime_error("cannot start a digest");
}

// Defaulted here and not in the header, because unique_ptr needs the complete State to delete it.
// A moved-from Digest has no state, so it may only be assigned to or destroyed.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::Add(std::string_view bytes) {
  EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Digest::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx, out, &size);
  // A finalised context takes no more data until it is initialised again; kind_ is kept for this.
  EVP_DigestInit_ex(state_->ctx, Algorithm(kind_), nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string Md5(std::string_view bytes) {
  Digest d(Digest::Kind::kMd5);
  d.Add(bytes);
  return d.Finish();
}

std::string Sha256(std::string_view bytes) {
  Digest d(Digest::Kind::kSha256);
  d.Add(bytes);
  return d.Finish();
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that a byte such as 0xff gives index 15 and not a negative one.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string FromHex(std::string_view hex) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An empty result means bad input or empty input; a caller that must tell them apart has to
  // check hex itself.
  if (hex.size() % 2 != 0) return {};
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string Base64Of(std::string_view bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes. "fo" gives 0x666f00, so 25, 38, 60
    // and a pad: "Zm8=".
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string FromBase64(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '/') {
      v = c == '+' ? 62 : 63;
    } else if (c == '=') {
      break;
    } else {
      return {};
    }
    // Old bits shift out at the top; only the lowest count bits are still to be used. "Zg=="
    // brings 12 bits: 8 become "f", and the last 4 are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

std::string MultipartEtag(const std::string& concatenated_md5s, size_t parts) {
  // Takes the raw 16-byte MD5s, not their hex: three parts are 48 bytes in, and 32 hex digits
  // followed by "-3" out.
  return Hex(Md5(concatenated_md5s)) + "-" + std::to_string(parts);
}

}  // namespace hv::fleet
