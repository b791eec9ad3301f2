/*
 * Checks the kernel's MD5 object through its method table, against published digests and against
 * OpenSSL's one-shot digest. The fixture opens one hash object per test; Update feeds it, and
 * Final reads the digest as hex text and leaves the object at the start of a new one. The tests
 * rely on that restart to run several digests on one object. They also check that refused calls
 * leave the running digest as it was.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/testing/kernel_test.h"

namespace hv::kernel {
namespace {

// Two lowercase digits for each byte, leading zero kept, so a 16-byte digest gives 32 characters.
std::string Hex(const unsigned char* d, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", d[i]);
    out += two;
  }
  return out;
}

// MD5 computed apart from the kernel, with OpenSSL's one-shot digest.
std::string ReferenceMd5(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr), 1);
  return Hex(d, n);
}

class HashObjectTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    // The base goes first because root() is needed to create the object.
    hv::testing::KernelTest::SetUp();
    ASSERT_EQ(ObjCreateQuick(root(), &hash_, IID_HASH, PID_HASH_MD5, 0), errOK);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then hash_ may still be null.
    if (hash_ != nullptr) ObjClose(hash_);
    hv::testing::KernelTest::TearDown();
  }
  tERROR Update(const std::string& data) {
    return Hash(hash_)->HashUpdate(hash_, data.data(), static_cast<tDWORD>(data.size()));
  }
  // Reading the digest uses it up: a second call without an update gives the digest of no bytes.
  std::string Final() {
    unsigned char d[16] = {};
    EXPECT_EQ(Hash(hash_)->HashFinal(hash_, d, sizeof(d)), errOK);
    return Hex(d, sizeof(d));
  }
  hOBJECT hash_ = nullptr;
};

TEST_F(HashObjectTest, KnownDigests) {
  // RFC 1321, appendix A.5.
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Update(c.input), errOK);
    EXPECT_EQ(Final(), c.digest) << '"' << c.input << '"';
  }
}

TEST_F(HashObjectTest, PiecesHashLikeTheWhole) {
  std::string data;
  // i * 31 alone repeats every 256 bytes; the i >> 7 term shifts the pattern so that blocks
  // differ.
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>(i * 31 + (i >> 7)));
  // Uneven pieces, some empty.
  size_t pos = 0;
  // The sizes run 0, 13, 104, 741, 200 (5200 % 5000), 1413 and so on. A size of 0 is followed by
  // 13, so the loop always moves on.
  for (size_t piece = 0; pos < data.size(); piece = (piece * 7 + 13) % 5000) {
    size_t n = std::min(piece, data.size() - pos);
    ASSERT_EQ(Hash(hash_)->HashUpdate(hash_, data.data() + pos, static_cast<tDWORD>(n)), errOK);
    pos += n;
  }
  EXPECT_EQ(Final(), ReferenceMd5(data));
}

TEST_F(HashObjectTest, FinalAndResetStartOver) {
  ASSERT_EQ(Update("abc"), errOK);
  const std::string first = Final();
  ASSERT_EQ(Update("abc"), errOK);
  EXPECT_EQ(Final(), first) << "after a final the next update begins a new digest";
  EXPECT_EQ(Final(), ReferenceMd5("")) << "a final with nothing added";

  ASSERT_EQ(Update("discarded"), errOK);
  ASSERT_EQ(Hash(hash_)->HashReset(hash_), errOK);
  ASSERT_EQ(Update("abc"), errOK);
  EXPECT_EQ(Final(), first);
}

TEST_F(HashObjectTest, ShortOutputKeepsTheDigestGoing) {
  ASSERT_EQ(Update("ab"), errOK);
  unsigned char d[16];
  std::fill(std::begin(d), std::end(d), 0xEE);
  // One byte short of the digest. The size is checked before the context is finished, so "ab"
  // stays and the later "c" completes "abc".
  EXPECT_EQ(Hash(hash_)->HashFinal(hash_, d, 15), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Hex(d, 16), std::string(32, 'e')) << "nothing written";
  EXPECT_EQ(Hash(hash_)->HashFinal(hash_, nullptr, 16), ERR_INVALID_PARAMETER);
  ASSERT_EQ(Update("c"), errOK);
  EXPECT_EQ(Final(), ReferenceMd5("abc"));

  EXPECT_EQ(Hash(hash_)->HashUpdate(hash_, nullptr, 1), ERR_INVALID_PARAMETER);
  // The size is tested before the pointer, so null is accepted when there is nothing to add.
  EXPECT_EQ(Hash(hash_)->HashUpdate(hash_, nullptr, 0), errOK);
}

TEST_F(HashObjectTest, FaultPointsAndForeignObjects) {
  const HashTable* t = Hash(hash_);
  unsigned char d[16];
  for (const char* op : {"HashReset", "HashUpdate", "HashFinal"}) {
    kernel().InjectFault(op, 1, ERR_OUT_OF_RANGE);
    tERROR e = std::string(op) == "HashReset"    ? t->HashReset(hash_)
               : std::string(op) == "HashUpdate" ? t->HashUpdate(hash_, "x", 1)
                                                 : t->HashFinal(hash_, d, 16);
    EXPECT_EQ(e, ERR_OUT_OF_RANGE) << op;
    kernel().ClearFaults();
  }
  ASSERT_EQ(Update("abc"), errOK);
  // Had the failed update gone through, an "x" would stand before "abc".
  EXPECT_EQ(Final(), ReferenceMd5("abc")) << "failed calls added nothing";

  hOBJECT list = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &list, IID_DATA_LIST, PID_ANY, 0), errOK);
  // A hash method given another kind of object must refuse it before touching its state.
  EXPECT_EQ(t->HashUpdate(list, "x", 1), ERR_UNSUPPORTED_INTERFACE);
  EXPECT_EQ(t->HashFinal(nullptr, d, 16), ERR_INVALID_PARAMETER);
  ObjClose(list);
}

}  // namespace
}  // namespace hv::kernel
