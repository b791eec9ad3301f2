// The digests the fleet code computes of what it sends and gets: MD5 (S3's etags and
// Content-MD5) and SHA-256 (what a container and a catalog are checked against), fed in
// pieces, and the text forms S3 uses for them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace hv::fleet {

class Digest {
 public:
  enum class Kind { kMd5, kSha256 };
  explicit Digest(Kind kind);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;

  void Add(std::string_view bytes);
  void Add(const void* data, size_t size) {
    Add(std::string_view(static_cast<const char*>(data), size));
  }
  // The digest's bytes (16 or 32); the digest starts again afterwards.
  std::string Finish();

 private:
  struct State;
  Kind kind_;
  std::unique_ptr<State> state_;
};

// The digest of bytes in one call.
std::string Md5(std::string_view bytes);
std::string Sha256(std::string_view bytes);

// Lower-case hexadecimal digits of bytes, and back (empty for a text that is none).
std::string Hex(std::string_view bytes);
std::string FromHex(std::string_view hex);
// Standard base64 with padding (Content-MD5 wants the MD5 so), and back (the bytes up to
// the padding; empty for a text with a character outside the alphabet).
std::string Base64Of(std::string_view bytes);
std::string FromBase64(std::string_view text);

// The etag S3 gives an object completed from parts of these MD5s (bytes each): the MD5 of
// their concatenation in hex, "-", their number.
std::string MultipartEtag(const std::string& concatenated_md5s, size_t parts);

}  // namespace hv::fleet
