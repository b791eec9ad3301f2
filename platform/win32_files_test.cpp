// The Windows file functions on real files.
#include <gtest/gtest.h>

#include "platform/test_util.h"

namespace hv::platform {
namespace {

class Win32FilesTest : public test::TempDirTest {
 protected:
  // Puts the name under the test folder and returns the path in UTF-16, the form the W functions
  // take.
  std::u16string W(const std::string& name) { return WPath(name); }
};

TEST_F(Win32FilesTest, AttributesOfFilesFoldersAndStreams) {
  WriteFile(Path("f"), "x");
  ASSERT_EQ(PutStream(Path("f:s"), "y"), ERROR_SUCCESS);
  // A plain file with nothing set reports FILE_ATTRIBUTE_NORMAL rather than 0, and a path that
  // names a stream gets an answer too.
  EXPECT_EQ(GetFileAttributesW(W("f").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(W("f:s").c_str()), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(GetFileAttributesW(BytesToUtf16(dir_).c_str()), FILE_ATTRIBUTE_DIRECTORY);
  // What is missing decides the code: a last name or a stream that is not there gives
  // ERROR_FILE_NOT_FOUND, a folder missing on the way gives ERROR_PATH_NOT_FOUND. "gone:s" counts
  // as a missing file, not as a missing stream of some other kind.
  struct Case {
    const char* name;
    DWORD error;
  } missing[] = {{"f:nope", ERROR_FILE_NOT_FOUND},
                 {"gone", ERROR_FILE_NOT_FOUND},
                 {"gone:s", ERROR_FILE_NOT_FOUND},
                 {"no/dir/f", ERROR_PATH_NOT_FOUND}};
  for (const Case& c : missing) {
    // Three cases in a row expect the same code, so one left over from the case before could pass
    // for a fresh one.
    SetLastError(0);
    EXPECT_EQ(GetFileAttributesW(W(c.name).c_str()), INVALID_FILE_ATTRIBUTES) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  std::unique_ptr<File> f;
  OpenOptions o;
  ASSERT_EQ(File::Open(std::string_view(Path("f")), PathKind::kFileName, o, &f), ERROR_SUCCESS);
  ASSERT_EQ(f->SetAttributes(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM), ERROR_SUCCESS);
  // The attributes were set through the file, yet the stream path reports them: a stream has none
  // of its own and answers with those of its file.
  EXPECT_EQ(GetFileAttributesW(W("f:s").c_str()), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

TEST_F(Win32FilesTest, CreateFileReportsWhetherTheFileWasThere) {
  HANDLE h = CreateFileW(W("f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A successful create sets the last error too, which is how a caller learns whether the file was
  // there. It has to be read before CloseHandle or another call can change it.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  CloseHandle(h);
  h = CreateFileW(W("f").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The handle is valid and the code is still ERROR_ALREADY_EXISTS: with OPEN_ALWAYS that is a
  // report, not a failure.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(W("f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  // CREATE_NEW fails on the same existing file with ERROR_FILE_EXISTS, a different code from the
  // one OPEN_ALWAYS leaves.
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(CreateFileW(BytesToUtf16(dir_).c_str(), 0, 3, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // a folder needs FILE_FLAG_BACKUP_SEMANTICS
  h = CreateFileW(BytesToUtf16(dir_).c_str(), 0, 3, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // 9 is no creation disposition. The file exists and is closed, so the failure can only come from
  // the check of that argument.
  EXPECT_EQ(CreateFileW(W("f").c_str(), 0, 3, nullptr, 9, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Win32FilesTest, MovesAndCopiesRefuseExistingTargets) {
  WriteFile(Path("a"), "A");
  WriteFile(Path("b"), "B");
  EXPECT_FALSE(MoveFileW(W("a").c_str(), W("b").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // MOVEFILE_COPY_ALLOWED alone gives no leave to replace. Both moves report ERROR_ALREADY_EXISTS,
  // while the refused copy below reports ERROR_FILE_EXISTS.
  EXPECT_FALSE(MoveFileExW(W("a").c_str(), W("b").c_str(), MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CopyFileW(W("a").c_str(), W("b").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  // Three refused calls have to leave the target's bytes as they were.
  EXPECT_EQ(ReadFile(Path("b")), "B");
  ASSERT_TRUE(CopyFileW(W("a").c_str(), W("b").c_str(), FALSE));
  EXPECT_EQ(ReadFile(Path("b")), "A");
  // The copy above already gave b the content "A", so it is the vanished source name that shows
  // the move took place.
  ASSERT_TRUE(MoveFileExW(W("a").c_str(), W("b").c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(Exists(Path("a")));
  // Missing sources and folders.
  struct Case {
    const char* from;
    const char* to;
    DWORD error;
  } cases[] = {{"gone", "c", ERROR_FILE_NOT_FOUND},
               {"b", "no/dir/c", ERROR_PATH_NOT_FOUND},
               {"no/dir/x", "c", ERROR_PATH_NOT_FOUND}};
  for (const Case& c : cases) {
    EXPECT_FALSE(MoveFileW(W(c.from).c_str(), W(c.to).c_str())) << c.from;
    EXPECT_EQ(GetLastError(), c.error) << c.from << " -> " << c.to;
    EXPECT_FALSE(CopyFileW(W(c.from).c_str(), W(c.to).c_str(), FALSE)) << c.from;
    EXPECT_EQ(GetLastError(), c.error) << c.from << " -> " << c.to;
  }
  // A folder in the way of a replacing move or copy.
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  // Leave to replace covers files only: a folder under the target name gives ERROR_ACCESS_DENIED,
  // not one of the "exists" codes.
  EXPECT_FALSE(MoveFileExW(W("b").c_str(), W("d").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(CopyFileW(W("b").c_str(), W("d").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Win32FilesTest, CopyKeepsTimesModeAndAttributes) {
  WriteFile(Path("a"), "data");
  chmod(Path("a").c_str(), 0640);
  std::unique_ptr<File> f;
  OpenOptions o;
  ASSERT_EQ(File::Open(std::string_view(Path("a")), PathKind::kFileName, o, &f), ERROR_SUCCESS);
  // The value has nonzero digits down to its last place, so a copy that rounded the time to a
  // coarser unit would fail the exact comparison below.
  const uint64_t write = 133485408001234567ull;
  ASSERT_EQ(f->SetTimes(nullptr, nullptr, &write), ERROR_SUCCESS);
  ASSERT_EQ(f->SetAttributes(FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  ASSERT_TRUE(CopyFileW(W("a").c_str(), W("b").c_str(), TRUE));
  std::unique_ptr<File> g;
  ASSERT_EQ(File::Open(std::string_view(Path("b")), PathKind::kFileName, o, &g), ERROR_SUCCESS);
  FileTimes t;
  ASSERT_EQ(g->GetTimes(&t), ERROR_SUCCESS);
  EXPECT_EQ(t.last_write, write);
  DWORD a = 0;
  ASSERT_EQ(g->GetAttributes(&a), ERROR_SUCCESS);
  // An exact match: the copy may not gain another attribute beside the hidden one.
  EXPECT_EQ(a, FILE_ATTRIBUTE_HIDDEN);
  struct stat st;
  ASSERT_EQ(stat(Path("b").c_str(), &st), 0);
  // The mask drops the file type bits. chmod is not subject to the umask, so the source has
  // exactly 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Win32FilesTest, CopyFailingHalfwayLeavesNoTarget) {
  // The content must be large enough to take at least two pwrite calls, because the hook below
  // fails the second one, after the first has stored real data.
  WriteFile(Path("a"), std::string(200000, 'a'));
  WriteFile(Path("keep"), "old target");
  static int writes;
  // A static keeps its value when the test runs again in one process, so it is set here and not by
  // an initializer.
  writes = 0;
  syscalls().pwrite = [](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
    if (++writes == 2) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buf, n, off);
  };
  SetLastError(0);
  EXPECT_FALSE(CopyFileW(W("a").c_str(), W("new").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  // The first copy left the count at 2 or more. Without this reset the hook would not hit 2 again
  // and the second copy would succeed.
  writes = 0;
  EXPECT_FALSE(CopyFileW(W("a").c_str(), W("keep").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  ResetSyscalls();
  EXPECT_FALSE(Exists(Path("new")));
  EXPECT_EQ(ReadFile(Path("keep")), "old target");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename());
  // A directory iterator gives its entries in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "keep"}));  // no temporary left
}

// A copy onto the file itself, by its own name, spelt otherwise or through a hard link,
// would put a copy in its place and leave whoever holds it open writing to a file no name
// reaches.
TEST_F(Win32FilesTest, CopyOntoTheFileItselfIsASharingViolation) {
  WriteFile(Path("a"), "data");
  ASSERT_EQ(::mkdir(Path("sub").c_str(), 0755), 0);
  ASSERT_EQ(::link(Path("a").c_str(), Path("hard").c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(Path("a").c_str(), &before), 0);
  // Comparing path texts would catch only the first of these. "sub/../a" needs the folder sub to
  // resolve, and "hard" is another name of the same inode.
  for (const char* target : {"a", "sub/../a", "hard"}) {
    SCOPED_TRACE(target);
    SetLastError(0);
    EXPECT_FALSE(CopyFileW(W("a").c_str(), W(target).c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    struct stat after;
    ASSERT_EQ(::stat(Path("a").c_str(), &after), 0);
    // A copy put in the file's place would hold the same bytes, so the content check alone would
    // miss it; a new inode number gives it away.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadFile(Path("a")), "data");
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "hard", "sub"}));  // no temporary left
}

TEST_F(Win32FilesTest, MoveAcrossFileSystemsCopiesOnlyWhenAllowed) {
  WriteFile(Path("a"), "payload");
  ASSERT_EQ(PutStream(Path("a:s"), "stream"), ERROR_SUCCESS);
  // rename(2) reports another file system for the move itself (not for the temporary).
  static std::string s_from;
  // Static so that the hooks can read it without a capture, and assigned on each run because the
  // test folder may differ.
  s_from = Path("a");
  auto exdev = [](const char* from, const char* to) -> int {
    // Only a rename whose source is the file itself fails; other renames go through to the real
    // call.
    if (s_from == from) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  // Both rename calls are hooked, so the move meets EXDEV whichever of them it uses.
  syscalls().rename = exdev;
  syscalls().renameat2 = [](int, const char* from, int, const char* to, unsigned int flags) -> int {
    if (s_from == from) {
      errno = EXDEV;
      return -1;
    }
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
  };
  EXPECT_FALSE(MoveFileExW(W("a").c_str(), W("b").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
  EXPECT_TRUE(Exists(Path("a")));
  ASSERT_TRUE(MoveFileExW(W("a").c_str(), W("b").c_str(), MOVEFILE_COPY_ALLOWED)) << GetLastError();
  ResetSyscalls();
  EXPECT_FALSE(Exists(Path("a")));
  EXPECT_EQ(ReadFile(Path("b")), "payload");
  // The copy that stands in for the rename has to bring the streams along, not just the main data.
  EXPECT_EQ(GetStream(Path("b:s")), "stream");
}

TEST_F(Win32FilesTest, DeleteRemovesFilesAndLinksButNotFolders) {
  WriteFile(Path("target"), "t");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  // Deleting a link takes away the link and leaves the file it leads to.
  ASSERT_TRUE(DeleteFileW(W("link").c_str()));
  EXPECT_FALSE(Exists(Path("link")));
  EXPECT_TRUE(Exists(Path("target")));
  ASSERT_EQ(mkdir(Path("d").c_str(), 0755), 0);
  EXPECT_FALSE(DeleteFileW(W("d").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(W("gone").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(W("no/dir/gone").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Win32FilesTest, NamesThatAreNotUtf8RoundTrip) {
  // The bytes FF and FE occur nowhere in UTF-8. The hex escape ends at the n, which is no hex
  // digit; a name going on with a to f would be swallowed by it.
  const std::string raw = "bad\xFF\xFEname";
  WriteFile(Path(raw), "r");
  std::u16string w = BytesToUtf16(Path(raw));
  EXPECT_EQ(GetFileAttributesW(w.c_str()), FILE_ATTRIBUTE_NORMAL);
  // A valid two-byte sequence followed by a stray C0: both kinds in one name have to come back as
  // the same bytes.
  std::u16string moved = BytesToUtf16(Path("caf\xC3\xA9\xC0"));
  ASSERT_TRUE(MoveFileW(w.c_str(), moved.c_str()));
  EXPECT_EQ(ReadFile(Path("caf\xC3\xA9\xC0")), "r");
}

}  // namespace
}  // namespace hv::platform
