// NtQueryInformationFile(FileStreamInformation): records in the published layout.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/test_util.h"

namespace hv::platform {
namespace {

// Runs the stream query as a Win32 caller would: the function comes from GetProcAddress, the
// handle from CreateFileW or a File, and the bytes returned are taken apart by hand. Parse turns a
// buffer into these records and checks alignment, bounds and links on the way, so a test that
// calls it checks the layout as well as the contents. The tests cover one and several records,
// buffers of exact and short length, closed and borrowed handles, and a size beyond 32 bits.
struct Rec {
  std::u16string name;
  int64_t size;
};

class NtQueryTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    query_ = reinterpret_cast<PFN_NtQueryInformationFile>(
        GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtQueryInformationFile"));
    ASSERT_NE(query_, nullptr);
  }
  // Asks for no access rights, which is enough for a query. Failure gives INVALID_HANDLE_VALUE,
  // not null, so callers compare with that.
  HANDLE OpenQuery(const std::string& path) {
    std::u16string w = BytesToUtf16(path);
    return CreateFileW(w.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  // Walks a chain of records, checking the layout as it goes.
  static std::vector<Rec> Parse(const uint8_t* buf, size_t written) {
    // The checks here are EXPECT, not ASSERT, because a gtest ASSERT cannot be used in a function
    // that returns a value.
    std::vector<Rec> out;
    size_t pos = 0;
    for (;;) {
      EXPECT_EQ(pos % 8, 0u);
      EXPECT_LE(pos + 24, written);
      FILE_STREAM_INFORMATION r;
      // Copies the 24 fixed bytes only: sizeof the struct also takes in the start of the name and
      // padding, which could reach past the end of a short last record.
      std::memcpy(&r, buf + pos, 24);
      EXPECT_LE(pos + 24 + r.StreamNameLength, written);
      // StreamNameLength counts bytes and a unit is two bytes, so 14 gives the 7 units of
      // "::$DATA".
      std::u16string name(r.StreamNameLength / 2, u'\0');
      std::memcpy(name.data(), buf + pos + 24, r.StreamNameLength);
      out.push_back(Rec{name, r.StreamSize.QuadPart});
      if (r.NextEntryOffset == 0) break;
      // The next record must not begin inside this one's name.
      EXPECT_GE(r.NextEntryOffset, 24 + r.StreamNameLength);
      pos += r.NextEntryOffset;
    }
    return out;
  }
  PFN_NtQueryInformationFile query_ = nullptr;
};

TEST_F(NtQueryTest, FileWithoutStreamsHasTheMainRecordOnly) {
  WriteFile(Path("f"), "123456");
  HANDLE h = OpenQuery(Path("f"));
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  alignas(8) uint8_t buf[32768];
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(query_(h, &iosb, buf, sizeof(buf), FileStreamInformation), STATUS_SUCCESS);
  auto recs = Parse(buf, iosb.information);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, u"::$DATA");
  EXPECT_EQ(recs[0].size, 6);
  // The header plus the 7 two-byte units of "::$DATA"; no padding is counted after the last
  // record.
  EXPECT_EQ(iosb.information, 24u + 14u);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));  // closed already
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The entry was released by the first close, so the old value is refused by lookup and not
  // followed as a pointer.
  EXPECT_EQ(query_(h, &iosb, buf, sizeof(buf), FileStreamInformation), STATUS_INVALID_HANDLE);
}

// The second pass opens the stream itself, yet the main record must still show the file's 6 bytes
// and not the stream's 26.
TEST_F(NtQueryTest, OneStreamFollowsTheMainRecordAndAStreamHandleListsTheFile) {
  WriteFile(Path("f"), "hello!");
  ASSERT_EQ(PutStream(Path("f:Zone.Identifier"), std::string(26, 'z')), ERROR_SUCCESS);
  for (const char* open : {"f", "f:Zone.Identifier"}) {
    HANDLE h = OpenQuery(Path(open));
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << open;
    alignas(8) uint8_t buf[4096];
    IO_STATUS_BLOCK iosb;
    ASSERT_EQ(query_(h, &iosb, buf, sizeof(buf), FileStreamInformation), STATUS_SUCCESS);
    auto recs = Parse(buf, iosb.information);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].name, u"::$DATA");
    EXPECT_EQ(recs[0].size, 6);
    EXPECT_EQ(recs[1].name, u":Zone.Identifier:$DATA");
    EXPECT_EQ(recs[1].size, 26);
    uint32_t next;
    std::memcpy(&next, buf, 4);
    EXPECT_EQ(next, 40u);  // 24 + 14 bytes, rounded up to 8
    CloseHandle(h);
  }
  // A missing stream cannot be opened for the query.
  EXPECT_EQ(OpenQuery(Path("f:missing")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The main record takes 38 bytes and is padded to 40. Each ":stream0:$DATA" name has 14 units, so
// its record takes 24 + 28 = 52 bytes, padded to 56. The last one starts at 40 + 4 * 56 = 264 and
// ends at 316, which is the full length.
TEST_F(NtQueryTest, RecordsThatDoNotFitOverflowTheBuffer) {
  WriteFile(Path("f"), "x");
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(PutStream(Path("f:stream" + std::to_string(i)), "d"), ERROR_SUCCESS);
  HANDLE h = OpenQuery(Path("f"));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  alignas(8) uint8_t big[4096];
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(query_(h, &iosb, big, sizeof(big), FileStreamInformation), STATUS_SUCCESS);
  const size_t full = iosb.information;
  ASSERT_EQ(Parse(big, full).size(), 6u);
  // A buffer that all records fill exactly: the last one ends at its last byte, unpadded.
  alignas(8) uint8_t exact[4096];
  EXPECT_EQ(query_(h, &iosb, exact, static_cast<ULONG>(full), FileStreamInformation),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.information, full);
  EXPECT_EQ(Parse(exact, full).size(), 6u);
  // One byte short of all records: the whole records that fit, and the overflow status.
  alignas(8) uint8_t small[4096];
  // A known fill, so that a write past the given length shows up below.
  std::memset(small, 0xEE, sizeof(small));
  EXPECT_EQ(query_(h, &iosb, small, static_cast<ULONG>(full - 1), FileStreamInformation),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_LT(iosb.information, full);
  // With 315 bytes the sixth record misses by one; the fifth ends the chain at 208 + 52 = 260.
  EXPECT_EQ(Parse(small, iosb.information).size(), 5u);
  EXPECT_EQ(small[full - 1], 0xEE);  // nothing written past the length given
  // 10 bytes cannot hold even a header, so no record is written and the count is 0.
  EXPECT_EQ(query_(h, &iosb, small, 10, FileStreamInformation), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(iosb.information, 0u);
  EXPECT_EQ(query_(h, &iosb, big, sizeof(big), static_cast<FILE_INFORMATION_CLASS>(5)),
            STATUS_INVALID_INFO_CLASS);
  CloseHandle(h);
}

TEST_F(NtQueryTest, NativeHandleOfAFileIsBorrowed) {
  WriteFile(Path("f"), "abc");
  std::unique_ptr<File> f;
  ASSERT_EQ(File::Open(std::string_view(Path("f")), PathKind::kFileName, OpenOptions{}, &f),
            ERROR_SUCCESS);
  HANDLE h = f->NativeHandle();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Asking again gives the same handle, not a second table entry.
  EXPECT_EQ(f->NativeHandle(), h);
  alignas(8) uint8_t buf[256];
  IO_STATUS_BLOCK iosb;
  EXPECT_EQ(query_(h, &iosb, buf, sizeof(buf), FileStreamInformation), STATUS_SUCCESS);
  // The refused close must leave the handle working, as the next query shows.
  EXPECT_FALSE(CloseHandle(h));  // belongs to the File
  EXPECT_EQ(query_(h, &iosb, buf, sizeof(buf), FileStreamInformation), STATUS_SUCCESS);
  EXPECT_EQ(f->Close(), ERROR_SUCCESS);
  // Closing the File ends its borrowed handle too.
  EXPECT_EQ(query_(h, &iosb, buf, sizeof(buf), FileStreamInformation), STATUS_INVALID_HANDLE);
  // The low two bits are clear, so the value passes the first test of FindSlot; it is refused
  // because it names slot 0xD149E, far past the few entries made here.
  EXPECT_EQ(
      query_(reinterpret_cast<HANDLE>(0x12345678), &iosb, buf, sizeof(buf), FileStreamInformation),
      STATUS_INVALID_HANDLE);
}

// 4 GiB is 2 to the 32nd, whose low 32 bits are all zero, so a size cut to 32 bits anywhere on the
// way would come out as 0. The file really holds one byte; the replaced calls report the large
// size.
TEST_F(NtQueryTest, SizeOfFourGibibytesIsReported) {
  WriteFile(Path("f"), "x");
  // The status the open takes is the one its queries answer from, whichever call takes it.
  syscalls().fstat = [](int fd, struct stat* st) -> int {
    int r = ::fstat(fd, st);
    // Only regular files are changed, so folders met during the open keep their real status.
    if (r == 0 && S_ISREG(st->st_mode)) st->st_size = off_t{4} << 30;
    return r;
  };
  syscalls().statx = [](int dirfd, const char* path, int flags, unsigned int mask,
                        struct statx* stx) -> int {
    int r = ::statx(dirfd, path, flags, mask, stx);
    if (r == 0 && S_ISREG(stx->stx_mode)) stx->stx_size = uint64_t{4} << 30;
    return r;
  };
  HANDLE h = OpenQuery(Path("f"));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  alignas(8) uint8_t buf[256];
  IO_STATUS_BLOCK iosb;
  ASSERT_EQ(query_(h, &iosb, buf, sizeof(buf), FileStreamInformation), STATUS_SUCCESS);
  auto recs = Parse(buf, iosb.information);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].size, int64_t{4} << 30);
  // The table is shared by the process, so the real calls are put back before anything else runs.
  ResetSyscalls();
  CloseHandle(h);
}

}  // namespace
}  // namespace hv::platform
