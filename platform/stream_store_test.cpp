// Named streams through both stores: round trips, the exact on-disk layout, and the
// streams following their file through delete, move and copy.
#include "platform/stream_store.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>

#include "platform/test_util.h"

namespace hv::platform {
namespace {

class StreamStoreTest : public test::TempDirTest,
                        public ::testing::WithParamInterface<StreamStoreKind> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    SetStreamStore(GetParam());
  }
  // name -> data of every named stream, as listed by the File API.
  std::map<std::string, std::string> Streams(const std::string& file) {
    std::map<std::string, std::string> out;
    std::unique_ptr<File> f;
    OpenOptions o;
    o.access = kAccessNone;
    if (File::Open(std::string_view(file), PathKind::kFileName, o, &f) != ERROR_SUCCESS) return out;
    std::vector<StreamEntry> list;
    EXPECT_EQ(f->ListStreams(&list), ERROR_SUCCESS);
    for (const StreamEntry& e : list) {
      std::string data = GetStream(file + ":" + e.name_bytes);
      EXPECT_EQ(data.size(), e.size) << e.name_bytes;
      out[e.name_bytes] = data;
    }
    return out;
  }
};

TEST_P(StreamStoreTest, RoundTripsNoneOneAndSeveralStreams) {
  const std::vector<std::map<std::string, std::string>> sets = {
      {},
      {{"Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n"}},
      {{"a", ""},
       {"b", std::string("\0\0bin\0", 6)},
       {"caf\xC3\xA9", std::string(3000, 'z')},
       {"ends-in-nul", std::string("x\0", 2)}},
  };
  int n = 0;
  for (const auto& set : sets) {
    std::string file = Path("f" + std::to_string(n++));
    ASSERT_EQ(PutStream(file, "main data"), ERROR_SUCCESS);
    for (const auto& [name, data] : set)
      ASSERT_EQ(PutStream(file + ":" + name, data), ERROR_SUCCESS) << name;
    EXPECT_EQ(Streams(file), set);
    EXPECT_EQ(ReadFile(file), "main data");  // streams never touch the main data
  }
}

TEST_P(StreamStoreTest, LayoutOnDiskIsTheStoresOwn) {
  std::string file = Path("doc.txt");
  ASSERT_EQ(PutStream(file, "hello!"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(file + ":Zone.Identifier", "zone data"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(file + ":empty", ""), ERROR_SUCCESS);
  auto x = Xattrs(file);
  if (GetParam() == StreamStoreKind::kXattr) {
    // Exactly what a Linux SMB server keeps: one attribute per stream, bytes + 0x00.
    std::map<std::string, std::string> expected = {
        {"user.DosStream.Zone.Identifier:$DATA", std::string("zone data\0", 10)},
        {"user.DosStream.empty:$DATA", std::string("\0", 1)},
    };
    EXPECT_EQ(x, expected);
    EXPECT_FALSE(Exists(Path(".doc.txt.streams")));
  } else {
    EXPECT_TRUE(x.empty());
    EXPECT_EQ(ReadFile(Path(".doc.txt.streams/Zone.Identifier")), "zone data");
    EXPECT_TRUE(Exists(Path(".doc.txt.streams/empty")));
  }
}

TEST_P(StreamStoreTest, DeleteMoveAndCopyCarryTheStreams) {
  std::string a = Path("a"), b = Path("b"), c = Path("c");
  ASSERT_EQ(PutStream(a, "data"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(a + ":s1", "one"), ERROR_SUCCESS);
  // The depot keeps any size; the xattr store what fits in one attribute here.
  size_t big = GetParam() == StreamStoreKind::kDepot ? 70000 : 2000;
  ASSERT_EQ(PutStream(a + ":s2", std::string(big, 'q')), ERROR_SUCCESS);
  auto before = Streams(a);
  ASSERT_EQ(before.size(), 2u);

  ASSERT_TRUE(CopyFileW(BytesToUtf16(a).c_str(), BytesToUtf16(b).c_str(), TRUE)) << GetLastError();
  EXPECT_EQ(Streams(b), before);
  EXPECT_EQ(ReadFile(b), "data");
  ASSERT_TRUE(MoveFileExW(BytesToUtf16(b).c_str(), BytesToUtf16(c).c_str(), 0)) << GetLastError();
  EXPECT_FALSE(Exists(b));
  EXPECT_EQ(Streams(c), before);

  // A move that replaces: the target's own streams go, the source's come.
  ASSERT_EQ(PutStream(b, "other"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(b + ":stale", "old"), ERROR_SUCCESS);
  ASSERT_TRUE(
      MoveFileExW(BytesToUtf16(c).c_str(), BytesToUtf16(b).c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Streams(b), before);

  ASSERT_TRUE(DeleteFileW(BytesToUtf16(b).c_str())) << GetLastError();
  EXPECT_FALSE(Exists(b));
  // A new file of the same name starts without streams.
  ASSERT_EQ(PutStream(b, "new", Disposition::kCreateNew), ERROR_SUCCESS);
  EXPECT_TRUE(Streams(b).empty());
  if (GetParam() == StreamStoreKind::kDepot) {
    // Nothing is left in the folder but the files and the source's depot folder.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".a.streams", "a", "b"}));
  }
}

TEST_P(StreamStoreTest, StreamsRenameDeleteAndCopyWithinAFile) {
  std::string f = Path("f");
  ASSERT_EQ(PutStream(f, ""), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(f + ":a", "alpha"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(f + ":b", "beta"), ERROR_SUCCESS);
  auto w = [&](const char* s) { return BytesToUtf16(f + s); };
  EXPECT_FALSE(MoveFileW(w(":a").c_str(), w(":b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CopyFileW(w(":a").c_str(), w(":b").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  ASSERT_TRUE(MoveFileExW(w(":a").c_str(), w(":c").c_str(), MOVEFILE_COPY_ALLOWED));
  ASSERT_TRUE(CopyFileW(w(":c").c_str(), w(":b").c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(w(":c").c_str(), w(":c").c_str(), FALSE));  // onto itself: unchanged
  EXPECT_EQ(Streams(f), (std::map<std::string, std::string>{{"b", "alpha"}, {"c", "alpha"}}));
  ASSERT_TRUE(MoveFileExW(w(":c").c_str(), w(":b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Streams(f), (std::map<std::string, std::string>{{"b", "alpha"}}));
  ASSERT_TRUE(DeleteFileW(w(":b").c_str()));
  EXPECT_TRUE(Streams(f).empty());
  EXPECT_TRUE(Exists(f));  // deleting a stream leaves its file
  EXPECT_FALSE(DeleteFileW(w(":b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A stream cannot become a file or the other way round.
  EXPECT_FALSE(MoveFileW(w(":b").c_str(), BytesToUtf16(Path("g")).c_str()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_P(StreamStoreTest, BadStreamNamesNeverReachTheFileSystem) {
  std::string f = Path("f");
  ASSERT_EQ(PutStream(f, "x"), ERROR_SUCCESS);
  for (const char* bad : {":", ":..", ":.", ":x/y"}) {
    std::u16string p = BytesToUtf16(f + bad);
    SetLastError(0);
    EXPECT_EQ(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << bad;
    // ":x/y" has its colon in a folder component: that is a missing folder, not a stream.
    EXPECT_EQ(GetLastError(),
              std::string(bad) == ":x/y" ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME)
        << bad;
  }
  EXPECT_EQ(PutStream(f + ":" + std::string(256, 'n'), "x"), ERROR_INVALID_NAME);
  EXPECT_TRUE(Streams(f).empty());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"f"});
}

TEST_P(StreamStoreTest, StreamsOfFoldersWork) {
  std::string d = Path("sub");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(PutStream(d + ":s", "on a folder"), ERROR_SUCCESS);
  EXPECT_EQ(GetStream(d + ":s"), "on a folder");
}

INSTANTIATE_TEST_SUITE_P(Stores, StreamStoreTest,
                         ::testing::Values(StreamStoreKind::kXattr, StreamStoreKind::kDepot),
                         [](const auto& info) {
                           return info.param == StreamStoreKind::kXattr ? "xattr" : "depot";
                         });

// The xattr store alone: values it did not write, and its size limit.
class XattrStoreTest : public test::TempDirTest {};

TEST_F(XattrStoreTest, ValueWithoutTheMarkerIsReadWhole) {
  std::string f = Path("f");
  WriteFile(f, "");
  ASSERT_EQ(setxattr(f.c_str(), "user.DosStream.raw:$DATA", "abc", 3, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.DosStream.marked:$DATA", "abc\0", 4, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.DosStream.no-suffix", "x", 1, 0), 0);
  ASSERT_EQ(setxattr(f.c_str(), "user.DosStream.a:b:$DATA", "x", 1, 0), 0);  // no path spells it
  EXPECT_EQ(GetStream(f + ":raw"), "abc");
  EXPECT_EQ(GetStream(f + ":marked"), "abc");
  std::unique_ptr<File> file;
  ASSERT_EQ(File::Open(std::string_view(f), PathKind::kFileName, OpenOptions{}, &file),
            ERROR_SUCCESS);
  std::vector<StreamEntry> list;
  ASSERT_EQ(file->ListStreams(&list), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name_bytes);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"marked", "raw"}));
}

TEST_F(XattrStoreTest, StreamTooLargeFailsAndKeepsTheOldValue) {
  std::string f = Path("f");
  ASSERT_EQ(PutStream(f, "x"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(f + ":s", "old value"), ERROR_SUCCESS);
  // Above the Linux limit of a value: refused at the write itself.
  std::unique_ptr<File> s;
  OpenOptions o;
  o.access = kAccessReadWrite;
  ASSERT_EQ(File::Open(std::string_view(f + ":s"), PathKind::kStreamPath, o, &s), ERROR_SUCCESS);
  std::string big(kMaxXattrStreamSize + 1, 'b');
  EXPECT_EQ(s->Write(0, big.data(), big.size()), ERROR_FILE_SYSTEM_LIMITATION);
  EXPECT_EQ(s->SetSize(big.size()), ERROR_FILE_SYSTEM_LIMITATION);
  // Within it, but above what this file system keeps (ext4 without ea_inode keeps about
  // 4 KiB): refused when written back, whole or not at all.
  std::string medium(kMaxXattrStreamSize, 'm');
  ASSERT_EQ(s->Write(0, medium.data(), medium.size()), ERROR_SUCCESS);
  DWORD flushed = s->Flush();
  if (flushed == ERROR_SUCCESS) {
    EXPECT_EQ(GetStream(f + ":s"), medium);  // a file system that keeps 64 KiB values
  } else {
    EXPECT_EQ(flushed, ERROR_FILE_SYSTEM_LIMITATION);
    EXPECT_EQ(GetStream(f + ":s"), "old value");
    EXPECT_EQ(s->Close(), ERROR_FILE_SYSTEM_LIMITATION);  // reported again, never dropped silently
    EXPECT_EQ(GetStream(f + ":s"), "old value");
  }
}

TEST_F(XattrStoreTest, AValueThatChangesSizeWhileItIsReadIsReadAsItIsThen) {
  // The value outgrows the first read's buffer, then, between the size query and the read,
  // grows again or is emptied: what is read is the value as it is at the read.
  std::string f = Path("f");
  ASSERT_EQ(PutStream(f, "x"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(f + ":s", std::string(3000, 'v')), ERROR_SUCCESS);
  static int s_calls;
  static bool s_empties;
  for (bool empties : {false, true}) {
    s_calls = 0;
    s_empties = empties;
    syscalls().fgetxattr = [](int fd, const char* name, void* value, size_t size) -> ssize_t {
      if (std::strstr(name, "DosStream.s:") == nullptr) return ::fgetxattr(fd, name, value, size);
      ++s_calls;
      if (s_empties && value == nullptr) return 0;  // emptied after the first read
      if (!s_empties && s_calls == 3) {             // grown after the size query
        errno = ERANGE;
        return -1;
      }
      return ::fgetxattr(fd, name, value, size);
    };
    EXPECT_EQ(GetStream(f + ":s"), empties ? std::string() : std::string(3000, 'v')) << empties;
    EXPECT_GE(s_calls, empties ? 2 : 5) << "the slow path was taken";
    ResetSyscalls();
  }
}

TEST_F(XattrStoreTest, FileSystemRefusalFromTheTableIsALimitation) {
  std::string f = Path("f");
  ASSERT_EQ(PutStream(f, "x"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(f + ":s", "old"), ERROR_SUCCESS);
  for (int err : {E2BIG, ENOSPC, ERANGE}) {
    static int s_err;
    s_err = err;
    syscalls().fsetxattr = [](int, const char*, const void*, size_t, int) -> int {
      errno = s_err;
      return -1;
    };
    EXPECT_EQ(PutStream(f + ":s", "new"), ERROR_FILE_SYSTEM_LIMITATION) << err;
    ResetSyscalls();
    EXPECT_EQ(GetStream(f + ":s"), "old");
  }
}

}  // namespace
}  // namespace hv::platform
