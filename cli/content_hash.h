// Checksums of stored content. hvq records two when it stores a file: the SHA-256, which
// verify and export check and which names the content to the world (show, list, the audit),
// and XXH3 (64 bits), which a restore checks: a restore of a large file is bound by the
// disk, and the SHA-256 (about 1 GiB/s on one core) would bind it instead. Both find the
// accidental damage they are for; neither is a seal against someone who can write the store.
// The bytes are hashed as they pass through the copy, never by reading them a second time,
// and large content is SHA-256 hashed on a thread of its own so that the copy goes on
// meanwhile.
#pragma once

#include <openssl/evp.h>
#include <xxhash.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/native/content_tap.h"

namespace hvq {

using Sha256 = std::array<unsigned char, 32>;

// Lower-case hexadecimal, 64 characters.
std::string HexSha256(const Sha256& digest);
// The SHA-256 of size bytes at data, at once.
Sha256 Sha256Of(const void* data, size_t size);

// XXH3 (64 bits) of bytes given in order, on the caller's thread (tens of GiB/s: it needs
// no thread of its own). Its recorded form is the canonical one, big-endian, as xxhsum
// prints it.
using Xxh3 = uint64_t;
Xxh3 Xxh3Of(const void* data, size_t size);
// The recorded form, and back (bytes of another size than 8: none).
std::string Xxh3Bytes(Xxh3 digest);
std::optional<Xxh3> Xxh3FromBytes(const std::string& bytes);
class Xxh3Hasher {
 public:
  Xxh3Hasher();
  ~Xxh3Hasher();
  Xxh3Hasher(const Xxh3Hasher&) = delete;
  Xxh3Hasher& operator=(const Xxh3Hasher&) = delete;

  void Add(const void* data, size_t size);
  // The checksum of everything added; the hasher is then empty again.
  Xxh3 Finish();

 private:
  XXH3_state_t* state_;
};

// Hashes bytes given in order. Bytes are gathered into pieces of kPiece; a full piece is
// hashed on the hasher's own thread (started with the first one) while the caller goes on,
// so content that fits one piece is hashed on the caller's thread, at Finish, without a
// thread. Bytes that stay where they are while a reference is held (AddHeld: a reader's
// read-ahead piece) are not copied: the thread hashes them where they lie and lets go of the
// reference then. Used by one thread at a time.
class StreamHasher {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;

  StreamHasher();
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  // Appends size bytes (copied).
  void Add(const void* data, size_t size);
  // Appends size bytes at data, which stay as they are while keep lives; keep is held until
  // they are hashed (at the latest until Finish). end: where the memory they lie in ends (bytes
  // that reach it go to the thread at once, since nothing can continue them).
  void AddHeld(const void* data, size_t size, std::shared_ptr<const void> keep, const void* end);
  // The digest of everything added; the hasher is then empty again.
  Sha256 Finish();
  // Bytes added since the last Finish.
  uint64_t size() const { return size_; }

 private:
  // Bytes to hash: gathered in own, or held elsewhere (keep set).
  struct Run {
    std::vector<unsigned char> own;
    std::shared_ptr<const void> keep;
    const unsigned char* data = nullptr;  // held bytes; own's when null
    size_t size = 0;                      // of held bytes
    const unsigned char* begin() const { return keep ? data : own.data(); }
    size_t length() const { return keep ? size : own.size(); }
  };
  void Hand(Run run);
  void Work();

  EVP_MD_CTX* ctx_;
  Run open_;  // being gathered or continued
  uint64_t size_ = 0;
  // Runs handed to the thread, at most kWaiting waiting, so that memory stays bounded: the
  // thread is the slower side, and one run waiting keeps it busy. (Held runs are a reader's
  // pieces: each one waiting is one more piece the reader cannot read into.)
  static constexpr size_t kWaiting = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Run> queue_;
  std::vector<std::vector<unsigned char>> spare_;  // hashed pieces, to gather the next ones in
  bool busy_ = false;                              // the thread is hashing a run it took
  bool stop_ = false;
  std::thread thread_;
};

// The SHA-256 of the content a store reads from its source, taken as it is read: a tap of
// the storing thread that follows the reads of one IO. The hash is exact when every byte
// from 0 to the stored size was read, in order, and nothing beyond it; a re-read of bytes
// already taken counts only when it gives the same bytes (which is checked for the first
// kKept bytes, where the identifier's read and the copy meet), and any other re-read, or a
// read that leaves a gap, marks the hash as not taken. It is never a hash of other bytes
// than the store kept.
class SourceHashTap : public hv::kernel::ContentTap {
 public:
  static constexpr size_t kKept = 64 * 1024;

  explicit SourceHashTap(hOBJECT source) : source_(source) {}

  void Read(hOBJECT io, uint64_t pos, const void* data, size_t size) override;
  void ReadHeld(hOBJECT io, uint64_t pos, const void* data, size_t size,
                const hv::kernel::HeldBytes& held) override;
  tERROR Writing(hOBJECT, uint64_t, const void*, size_t) override { return errOK; }

  // The checksums of the content when it was taken whole and stored_size bytes long; else
  // none.
  struct Digests {
    Sha256 sha256;
    Xxh3 xxh3;
  };
  std::optional<Digests> Finish(uint64_t stored_size);

 private:
  void Take(hOBJECT io, uint64_t pos, const void* data, size_t size,
            const hv::kernel::HeldBytes* held);

  hOBJECT source_;
  bool taken_ = true;  // false once a read broke the order
  uint64_t next_ = 0;  // bytes taken, from 0
  std::string kept_;   // the first bytes taken, to compare re-reads with
  StreamHasher hasher_;
  Xxh3Hasher xxh3_;
};

// Checks the content a restore writes against a recorded checksum, as it is written: a tap
// of the restoring thread that follows the first IO written from position 0 (the new
// file's content). When the last of `size` bytes arrives in order it finishes the hash, and
// refuses that last write (ERR_CORRUPTED) when it does not match, so that the copy fails
// and the file is not kept. The XXH3 is checked where the object records one, else the
// SHA-256.
class WriteCheckTap : public hv::kernel::ContentTap {
 public:
  WriteCheckTap(const Sha256& expected, uint64_t size) : sha256_(expected), size_(size) {}
  WriteCheckTap(Xxh3 expected, uint64_t size) : xxh3_(expected), size_(size) {}

  void Read(hOBJECT, uint64_t, const void*, size_t) override {}
  tERROR Writing(hOBJECT io, uint64_t pos, const void* data, size_t size) override;

  // Whether every byte arrived, in order, and the check was made.
  bool Done() const { return done_; }
  // After Done(): whether the content hashes to the recorded value.
  bool Matches() const { return matches_; }

 private:
  std::optional<Sha256> sha256_;  // one of the two is expected
  std::optional<Xxh3> xxh3_;
  uint64_t size_;
  uint64_t taken_ = 0;  // bytes checked so far, from 0
  hOBJECT target_ = nullptr;
  bool in_order_ = true;
  bool done_ = false;
  bool matches_ = false;
  std::unique_ptr<StreamHasher> sha256_hasher_;  // made only for a SHA-256 check
  Xxh3Hasher xxh3_hasher_;
};

}  // namespace hvq
