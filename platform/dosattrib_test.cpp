// user.DOSATTRIB: the bytes written, every form read, and its use by File.
#include "platform/dosattrib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "platform/filetime.h"

#include "platform/test_util.h"

namespace hv::platform {
namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(DosAttribTest, EncodesVersion5AsSmbServersWriteIt) {
  // The value observed on a share after "setmode +h", and more attribute sets.
  struct Case {
    DWORD attributes;
    uint64_t create;
    const char* hex;
  } cases[] = {
      {0x22, 0x01dd92232e88ea00ull, "0000050005000000110000002200000000ea882e2392dd01"},
      {0x80, 0, "000005000500000011000000800000000000000000000000"},
      {0x01, 1, "000005000500000011000000010000000100000000000000"},
      {0x27, 0x0123456789abcdefull, "00000500050000001100000027000000efcdab8967452301"},
      {0x10, UINT64_MAX,
       "000005000500000011000000"
       "10000000"
       "ffffffffffffffff"},
  };
  for (const Case& c : cases) {
    std::string blob = EncodeDosAttrib(c.attributes, c.create);
    EXPECT_EQ(blob.size(), 24u);
    EXPECT_EQ(Hex(blob), c.hex);
    auto info = DecodeDosAttrib(blob);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->attributes, c.attributes);
    EXPECT_EQ(info->create_time, c.create);
  }
}

TEST(DosAttribTest, ReadsEveryVersionAndTheTextForm) {
  const std::string ct = "0807060504030201";  // create time 0x0102030405060708
  const std::string z8 = "0000000000000000";
  struct Case {
    std::string hex;
    std::optional<DWORD> attributes;
    std::optional<uint64_t> create;
  } cases[] = {
      // v1: attrib, ea_size, size, alloc, create, change
      {"000001000100"
       "0000"
       "21000000"
       "00000000" +
           z8 + z8 + ct + z8,
       0x21, 0x0102030405060708ull},
      // v2: flags, attrib, ea_size, size, alloc, create, change, write, then a name
      {"000002000200"
       "0000"
       "00000000"
       "02000000"
       "00000000" +
           z8 + z8 + ct + z8 + z8 + "0000",
       0x02, 0x0102030405060708ull},
      // v3 with both fields valid, and with only the attributes valid
      {"000003000300"
       "0000"
       "11000000"
       "04000000"
       "00000000" +
           z8 + z8 + ct,
       0x04, 0x0102030405060708ull},
      {"000003000300"
       "0000"
       "01000000"
       "04000000"
       "00000000" +
           z8 + z8 + ct,
       0x04, std::nullopt},
      // v4: valid, attrib, itime, create
      {"000004000400"
       "0000"
       "11000000"
       "20000000" +
           z8 + ct,
       0x20, 0x0102030405060708ull},
      // v5 with only the creation time valid
      {"000005000500"
       "0000"
       "10000000"
       "20000000" +
           ct,
       std::nullopt, 0x0102030405060708ull},
      // an attribute text in front of the blob (4 bytes of text, its NUL, pad to 2, and to 4 after
      // the level)
      {"3078323200"
       "00"
       "0500"
       "0500"
       "0000"
       "10000000"
       "00000000" +
           ct,
       0x22, 0x0102030405060708ull},
      // the legacy text alone, with and without its NUL
      {"3078323000", 0x20, std::nullopt},
      {"30783230", 0x20, std::nullopt},
      {"30583141", 0x1A, std::nullopt},
  };
  for (const Case& c : cases) {
    auto info = DecodeDosAttrib(Unhex(c.hex));
    ASSERT_TRUE(info.has_value()) << c.hex;
    EXPECT_EQ(info->attributes, c.attributes) << c.hex;
    EXPECT_EQ(info->create_time, c.create) << c.hex;
  }
}

TEST(DosAttribTest, RefusesBlobsItCannotRead) {
  std::string good = EncodeDosAttrib(0x20, 5);
  // Every cut of a valid blob is refused, never read past its end.
  // Each cut lives in a block of exactly its size, so a read past it is caught by ASan.
  for (size_t n = 2; n < good.size(); ++n) {
    std::unique_ptr<char[]> cut(new char[n]);
    std::memcpy(cut.get(), good.data(), n);
    EXPECT_FALSE(DecodeDosAttrib(std::string_view(cut.get(), n))) << n;
  }
  for (const std::string& hex :
       {std::string("000006000600000011000000200000000000000000000000"),  // v6
        std::string("000005000400000011000000200000000000000000000000"),  // level != version
        std::string("307a00"), std::string(""), std::string("3078")}) {
    EXPECT_FALSE(DecodeDosAttrib(Unhex(hex))) << hex;
  }
}

class DosAttribFileTest : public test::TempDirTest {
 protected:
  std::unique_ptr<File> OpenRW(const std::string& path) {
    std::unique_ptr<File> f;
    OpenOptions o;
    o.access = kAccessReadWrite;
    EXPECT_EQ(File::Open(std::string_view(path), PathKind::kFileName, o, &f), ERROR_SUCCESS);
    return f;
  }
};

TEST_F(DosAttribFileTest, AFileWithoutTheAttributeIsNormalAndBornWhenItWasMade) {
  WriteFile(Path("f"), "x");
  WriteFile(Path("ro"), "x");
  chmod(Path("ro").c_str(), 0444);
  auto f = OpenRW(Path("f"));
  ASSERT_TRUE(f);
  DWORD a = 0;
  ASSERT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, FILE_ATTRIBUTE_NORMAL);
  struct statx stx;
  ASSERT_EQ(statx(AT_FDCWD, Path("f").c_str(), 0, STATX_BTIME | STATX_MTIME, &stx), 0);
  const auto& born = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  FileTimes t;
  ASSERT_EQ(f->GetTimes(&t), ERROR_SUCCESS);
  uint64_t expected = 0;
  ASSERT_TRUE(UnixToFiletime(UnixTime{born.tv_sec, born.tv_nsec}, &expected));
  EXPECT_EQ(t.creation, expected);

  std::unique_ptr<File> ro;
  OpenOptions o;
  ASSERT_EQ(File::Open(std::string_view(Path("ro")), PathKind::kFileName, o, &ro), ERROR_SUCCESS);
  ASSERT_EQ(ro->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, FILE_ATTRIBUTE_READONLY);  // no write bit reads as read-only
  OpenOptions d;
  d.allow_directory = true;
  std::unique_ptr<File> dir;
  ASSERT_EQ(File::Open(std::string_view(dir_), PathKind::kFileName, d, &dir), ERROR_SUCCESS);
  ASSERT_EQ(dir->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(DosAttribFileTest, SetAttributesWritesTheBlobAndTheWriteBits) {
  WriteFile(Path("f"), "x");
  chmod(Path("f").c_str(), 0664);
  auto f = OpenRW(Path("f"));
  ASSERT_TRUE(f);
  const uint64_t ct = 0x01dd92232e88ea00ull;
  ASSERT_EQ(f->SetTimes(&ct, nullptr, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(
      f->SetAttributes(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY),
      ERROR_SUCCESS);
  EXPECT_EQ(Hex(Xattrs(Path("f"))["user.DOSATTRIB"]),
            "0000050005000000110000002300000000ea882e2392dd01");
  struct stat st;
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  DWORD a = 0;
  ASSERT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, 0x23u);

  ASSERT_EQ(f->SetAttributes(FILE_ATTRIBUTE_NORMAL), ERROR_SUCCESS);
  EXPECT_EQ(Hex(Xattrs(Path("f"))["user.DOSATTRIB"]),
            "000005000500000011000000"
            "80000000"
            "00ea882e2392dd01");
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the owner may write again; the others not
  ASSERT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, FILE_ATTRIBUTE_NORMAL);
  FileTimes t;
  ASSERT_EQ(f->GetTimes(&t), ERROR_SUCCESS);
  EXPECT_EQ(t.creation, ct);  // kept through the attribute changes
}

TEST_F(DosAttribFileTest, AnOwnerWithoutPrivilegeChangesAttributesOfAReadOnlyFile) {
  // Writing user.DOSATTRIB needs write permission, which a read-only file lacks: its owner
  // must still be able to hide it, and it must stay read-only afterwards.
  WriteFile(Path("ro"), "x");
  chmod(dir_.c_str(), 0777);
  std::string path = Path("ro");
  if (geteuid() == 0 && chown(path.c_str(), 65534, 65534) != 0)
    GTEST_SKIP() << "cannot chown to 65534";
  chmod(path.c_str(), 0444);
  auto check = [&]() -> int {
    std::unique_ptr<File> f;
    OpenOptions o;
    if (File::Open(std::string_view(path), PathKind::kFileName, o, &f) != ERROR_SUCCESS) return 1;
    if (f->SetAttributes(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                         FILE_ATTRIBUTE_ARCHIVE) != ERROR_SUCCESS)
      return 2;
    DWORD a = 0;
    if (f->GetAttributes(&a) != ERROR_SUCCESS || a != 0x23u) return 3;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0444) return 4;
    if (f->SetAttributes(FILE_ATTRIBUTE_NORMAL) != ERROR_SUCCESS) return 5;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & 0777) != 0644) return 6;
    return 0;
  };
  int code = geteuid() == 0 ? test::RunAsNobody(check) : check();
  if (code == 125 || code == -1) GTEST_SKIP() << "cannot drop to uid 65534 here";
  EXPECT_EQ(code, 0);
}

TEST_F(DosAttribFileTest, AnUnchangedRecordStillBringsTheModeInLine) {
  // The record already says what is set (the mode was changed behind its back): the mode
  // follows the attributes all the same, and the record and its creation time stay.
  struct Case {
    DWORD attributes;
    mode_t changed_to, expected;
  } cases[] = {
      {FILE_ATTRIBUTE_HIDDEN, 0444, 0644},                            // no longer read-only
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, 0664, 0444},  // read-only again
      {FILE_ATTRIBUTE_HIDDEN, 0640, 0640},                            // nothing to change
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = Path("f" + std::to_string(n++));
    WriteFile(path, "x");
    chmod(path.c_str(), 0644);
    auto f = OpenRW(path);
    ASSERT_TRUE(f);
    ASSERT_EQ(f->SetAttributes(c.attributes), ERROR_SUCCESS);
    const std::string record = Xattrs(path)["user.DOSATTRIB"];
    ASSERT_FALSE(record.empty());
    chmod(path.c_str(), c.changed_to);
    ASSERT_EQ(f->SetAttributes(c.attributes), ERROR_SUCCESS) << n;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.expected) << n;
    EXPECT_EQ(Hex(Xattrs(path)["user.DOSATTRIB"]), Hex(record)) << n;
    DWORD a = 0;
    ASSERT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
    EXPECT_EQ(a, c.attributes) << n;
  }
}

TEST_F(DosAttribFileTest, TimesSurviveAt100Nanoseconds) {
  WriteFile(Path("f"), "x");
  auto f = OpenRW(Path("f"));
  ASSERT_TRUE(f);
  const uint64_t creation = 116444736000000001ull - 10000000ull * 86400 * 365;  // 1969
  const uint64_t access = 133485408001234567ull;
  const uint64_t write = 100000000000000007ull;  // 1917, before the epoch
  ASSERT_EQ(f->SetTimes(&creation, &access, &write), ERROR_SUCCESS);
  FileTimes t;
  ASSERT_EQ(f->GetTimes(&t), ERROR_SUCCESS);
  EXPECT_EQ(t.creation, creation);
  EXPECT_EQ(t.last_access, access);
  EXPECT_EQ(t.last_write, write);
  // Without the creation time the others read the same.
  FileTimes bare;
  ASSERT_EQ(f->GetTimes(&bare, false), ERROR_SUCCESS);
  EXPECT_EQ(bare.creation, 0u);
  EXPECT_EQ(bare.last_access, access);
  EXPECT_EQ(bare.last_write, write);
  EXPECT_EQ(bare.change, t.change);
  // Zero and null keep what is there.
  const uint64_t zero = 0;
  ASSERT_EQ(f->SetTimes(&zero, nullptr, &zero), ERROR_SUCCESS);
  ASSERT_EQ(f->GetTimes(&t), ERROR_SUCCESS);
  EXPECT_EQ(t.creation, creation);
  EXPECT_EQ(t.last_write, write);
  // The kernel sees the same instant.
  struct stat st;
  ASSERT_EQ(stat(Path("f").c_str(), &st), 0);
  UnixTime w = FiletimeToUnix(write);
  EXPECT_EQ(st.st_mtim.tv_sec, w.sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, w.nsec);
}

}  // namespace
}  // namespace hv::platform
