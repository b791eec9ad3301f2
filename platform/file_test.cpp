// hv::platform::File: dispositions, links, data, errors and injected faults.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/test_util.h"

namespace hv::platform {
namespace {

// Runs File against real files in a temporary folder and checks both the Win32 code returned and
// what is left on disk. Results are often confirmed by a second route, such as ReadFile, GetStream
// or stat, so that File is not its own only witness. Where a failure must be forced or calls
// counted, entries of the syscalls() table are replaced by lambdas without captures; whatever
// these need therefore lives in static or global variables, set before the calls under test.
// ResetSyscalls puts the real calls back.
class FileTest : public test::TempDirTest {
 protected:
  // Leaves the other options at their defaults: folders refused, links followed for existing
  // files, mode 0666. Tests that need something else fill OpenOptions themselves. With the default
  // kind a colon is part of the file name, so a stream path must be passed with kStreamPath.
  DWORD OpenAs(const std::string& path, Disposition how, uint32_t access, std::unique_ptr<File>* f,
               PathKind kind = PathKind::kFileName) {
    OpenOptions o;
    o.disposition = how;
    o.access = access;
    return File::Open(std::string_view(path), kind, o, f);
  }
};

TEST_F(FileTest, DispositionsOnMissingAndExistingFiles) {
  struct Case {
    Disposition how;
    DWORD on_missing;
    DWORD on_existing;
    const char* data_after;  // of an existing file holding "old"
  } cases[] = {
      {Disposition::kOpenExisting, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, "old"},
      {Disposition::kCreateNew, ERROR_SUCCESS, ERROR_FILE_EXISTS, "old"},
      {Disposition::kCreateAlways, ERROR_SUCCESS, ERROR_SUCCESS, ""},
      {Disposition::kOpenAlways, ERROR_SUCCESS, ERROR_SUCCESS, "old"},
      {Disposition::kTruncateExisting, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case has its own pair of names, m0 and e0 up to m4 and e4, so a file created by one
    // disposition is never the existing or missing file of another.
    std::string missing = Path("m" + std::to_string(n)), existing = Path("e" + std::to_string(n));
    // Raised before the checks, so the number in a failure message is the case's index plus one:
    // kCreateNew, at index 1, prints 2.
    ++n;
    WriteFile(existing, "old");
    std::unique_ptr<File> f;
    EXPECT_EQ(OpenAs(missing, c.how, kAccessReadWrite, &f), c.on_missing) << n;
    if (f) {
      EXPECT_TRUE(f->created());
    }
    // A refused open must also leave nothing behind, so the file is there exactly when the open
    // succeeded.
    EXPECT_EQ(Exists(missing), c.on_missing == ERROR_SUCCESS) << n;
    // Emptied so that the next check of f speaks of the second open alone. Under kCreateNew the
    // first open succeeds and the second is refused; a file left over here could then be taken for
    // the second one, with created() true.
    f.reset();
    EXPECT_EQ(OpenAs(existing, c.how, kAccessReadWrite, &f), c.on_existing) << n;
    if (f) {
      EXPECT_FALSE(f->created());
    }
    f.reset();
    EXPECT_EQ(ReadFile(existing), c.data_after) << n;
  }
}

TEST_F(FileTest, CreateOrReplaceDropsTheOldStreams) {
  std::string p = Path("f");
  ASSERT_EQ(PutStream(p, "old"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(p + ":s", "stale"), ERROR_SUCCESS);
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(p, Disposition::kCreateAlways, kAccessWrite, &f), ERROR_SUCCESS);
  std::vector<StreamEntry> list;
  // The list is read through the replacing open itself, which has write access only; listing
  // streams does not depend on read access.
  ASSERT_EQ(f->ListStreams(&list), ERROR_SUCCESS);
  EXPECT_TRUE(list.empty());
}

TEST_F(FileTest, AHandleListsTheStreamsOfItsFile) {
  std::string p = Path("f");
  ASSERT_EQ(PutStream(p, "data"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(p + ":one", "1"), ERROR_SUCCESS);
  ASSERT_EQ(PutStream(p + ":two", "22"), ERROR_SUCCESS);
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(p, Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
  std::vector<StreamEntry> by_handle;
  // This is the free function that takes a handle, not File's member. The handle is borrowed from
  // f and stays valid until f closes, so nothing here closes it.
  ASSERT_EQ(ListStreams(f->NativeHandle(), &by_handle), ERROR_SUCCESS);
  // Collected in a map because the streams come in the store's order, which the test must not
  // depend on. The sizes 1 and 2 are the lengths of "1" and "22".
  std::map<std::string, uint64_t> got;
  for (const StreamEntry& e : by_handle) got[e.name_bytes] = e.size;
  EXPECT_EQ(got, (std::map<std::string, uint64_t>{{"one", 1}, {"two", 2}}));
  EXPECT_EQ(ListStreams(nullptr, &by_handle), ERROR_INVALID_HANDLE);
}

TEST_F(FileTest, SymbolicLinksAreNeverFollowedWhenCreating) {
  WriteFile(Path("target"), "keep me");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  // Under kCreateNew the link itself occupies the name, so the answer is ERROR_FILE_EXISTS even
  // when it leads nowhere. The other dispositions could use an existing file, and they report the
  // link as the obstacle.
  struct Case {
    const char* name;
    Disposition how;
    DWORD expected;
  } cases[] = {
      {"link", Disposition::kCreateAlways, ERROR_CANT_RESOLVE_FILENAME},
      {"link", Disposition::kOpenAlways, ERROR_CANT_RESOLVE_FILENAME},
      {"link", Disposition::kTruncateExisting, ERROR_CANT_RESOLVE_FILENAME},
      {"link", Disposition::kCreateNew, ERROR_FILE_EXISTS},
      {"dangling", Disposition::kCreateAlways, ERROR_CANT_RESOLVE_FILENAME},
      {"dangling", Disposition::kCreateNew, ERROR_FILE_EXISTS},
  };
  for (const Case& c : cases) {
    std::unique_ptr<File> f;
    EXPECT_EQ(OpenAs(Path(c.name), c.how, kAccessWrite, &f), c.expected) << c.name;
    std::unique_ptr<File> s;
    OpenOptions o;
    o.disposition = c.how;
    o.access = kAccessWrite;
    // The file of a stream that is being made is not reached through a link either.
    if (c.how != Disposition::kTruncateExisting) {
      // For a stream, kCreateNew speaks of the stream and not of its file, so the link is reported
      // as ERROR_CANT_RESOLVE_FILENAME here too, where opening the file itself gave
      // ERROR_FILE_EXISTS.
      EXPECT_EQ(File::OpenStream(Path(c.name), "s", o, &s), ERROR_CANT_RESOLVE_FILENAME) << c.name;
    }
  }
  // The codes alone would not show a write that went through a link before the refusal. The
  // target's data, the absent target of the dangling link and the empty attribute list, where the
  // xattr store would have put "s", rule that out.
  EXPECT_EQ(ReadFile(Path("target")), "keep me");
  EXPECT_FALSE(Exists(Path("nowhere")));
  EXPECT_TRUE(Xattrs(Path("target")).empty());
  // Opening an existing file follows the link, as reading does everywhere.
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(Path("link"), Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
}

TEST_F(FileTest, AnUnnamedFileAppearsOnlyWhenLinkedAndNeverOverAnything) {
  OpenOptions o;
  o.access = kAccessReadWrite;
  WriteFile(Path("taken"), "keep me");
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  std::unique_ptr<File> f;
  ASSERT_EQ(File::CreateUnnamed(Path(""), o, &f), ERROR_SUCCESS);
  ASSERT_EQ(f->Write(0, "new", 3), ERROR_SUCCESS);
  // Set while the file has no name, so it must be stored on the open file rather than by path; it
  // is read back after Link below.
  ASSERT_EQ(f->SetAttributes(FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  // These three refusals also show that a failed Link leaves the file unnamed and usable, since a
  // later Link on the same object succeeds.
  EXPECT_EQ(f->Link(Path("taken")), ERROR_FILE_EXISTS);
  EXPECT_EQ(f->Link(Path("dangling")), ERROR_FILE_EXISTS);
  EXPECT_EQ(f->Link(Path("no/such/folder")), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(ReadFile(Path("taken")), "keep me");
  EXPECT_FALSE(Exists(Path("nowhere")));
  ASSERT_EQ(f->Link(Path("named")), ERROR_SUCCESS);
  EXPECT_EQ(f->Link(Path("again")), ERROR_INVALID_PARAMETER) << "it has a name";
  EXPECT_EQ(f->file_path(), Path("named"));
  DWORD a = 0;
  EXPECT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN)) << "the attribute came with it";
  EXPECT_EQ(f->Close(), ERROR_SUCCESS);
  EXPECT_EQ(ReadFile(Path("named")), "new");

  // Never named: nothing is left, also with delete-on-close set.
  ASSERT_EQ(File::CreateUnnamed(Path(""), o, &f), ERROR_SUCCESS);
  // Deletion goes by path, and this file has none. Close must still succeed, as there is no name
  // to remove.
  f->SetDeleteOnClose(true);
  EXPECT_EQ(f->Close(), ERROR_SUCCESS);
  ASSERT_EQ(File::CreateUnnamed(Path(""), o, &f), ERROR_SUCCESS);
  // This one goes through the destructor instead of Close; neither way may leave a name in the
  // folder.
  f.reset();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(Path("")))
    names.push_back(e.path().filename().string());
  // A directory iterator promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "named", "taken"}));
  o.access = kAccessRead;
  EXPECT_EQ(File::CreateUnnamed(Path(""), o, &f), ERROR_INVALID_PARAMETER) << "it must be written";

  // A process that may not name an open file directly (the system answers it ENOENT) names
  // it through /proc, with the same checks.
  static int (*real_linkat)(int, const char*, int, const char*, int) = syscalls().linkat;
  // real_linkat was taken from the table before this replacement; looking it up inside the lambda
  // would make it call itself.
  syscalls().linkat = [](int fd, const char* from, int to_fd, const char* to, int flags) {
    // Just the link made straight from the descriptor is refused. A call that names the file by a
    // path under /proc does not carry this flag and reaches the system.
    if (flags & AT_EMPTY_PATH) {
      errno = ENOENT;
      return -1;
    }
    return real_linkat(fd, from, to_fd, to, flags);
  };
  o.access = kAccessWrite;
  ASSERT_EQ(File::CreateUnnamed(Path(""), o, &f), ERROR_SUCCESS);
  EXPECT_EQ(f->Link(Path("taken")), ERROR_FILE_EXISTS);
  EXPECT_EQ(f->Link(Path("no/such/folder")), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(f->Link(Path("through-proc")), ERROR_SUCCESS);
  EXPECT_EQ(f->Close(), ERROR_SUCCESS);
  EXPECT_TRUE(Exists(Path("through-proc")));
}

TEST_F(FileTest, ANewFileGetsTheCreateModeWhicheverWayItIsMade) {
  // Fixed so that the expected modes do not depend on who runs the test: 0666 without 022 gives
  // 0644, while 0600 has no bits for 022 to clear. The old mask is restored before the results are
  // checked.
  const mode_t old_umask = ::umask(022);
  OpenOptions o;
  o.access = kAccessReadWrite;
  o.disposition = Disposition::kCreateNew;
  std::unique_ptr<File> f;
  ASSERT_EQ(File::Open(std::string_view(Path("default")), PathKind::kFileName, o, &f),
            ERROR_SUCCESS);
  o.create_mode = 0600;
  ASSERT_EQ(File::Open(std::string_view(Path("private")), PathKind::kFileName, o, &f),
            ERROR_SUCCESS);
  ASSERT_EQ(File::CreateUnnamed(Path(""), o, &f), ERROR_SUCCESS);
  ASSERT_EQ(f->Link(Path("unnamed")), ERROR_SUCCESS);
  f.reset();
  ::umask(old_umask);
  for (const auto& [name, mode] :
       std::map<std::string, mode_t>{{"default", 0644}, {"private", 0600}, {"unnamed", 0600}}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
}

TEST_F(FileTest, DataReadsBackAndGrownRangesAreZeros) {
  // The same steps run on a file's own data and on a named stream, because the two may be kept
  // quite differently (a descriptor or a value in memory) and must behave alike.
  for (const char* path : {"f", "f:s"}) {
    std::unique_ptr<File> f;
    ASSERT_EQ(
        OpenAs(Path(path), Disposition::kCreateAlways, kAccessReadWrite, &f, PathKind::kStreamPath),
        ERROR_SUCCESS)
        << path;
    // Starting at 4 in empty data leaves a gap of four zeros, so the size becomes 4 + 4 = 8.
    // SetSize(12) then adds four zeros after "tail".
    ASSERT_EQ(f->Write(4, "tail", 4), ERROR_SUCCESS);
    uint64_t size = 0;
    ASSERT_EQ(f->GetSize(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 8u);
    ASSERT_EQ(f->SetSize(12), ERROR_SUCCESS);
    char buf[16];
    size_t got = 0;
    ASSERT_EQ(f->Read(0, buf, sizeof(buf), &got), ERROR_SUCCESS);
    // The length 12 is given because a string built from the literal alone would stop at its first
    // zero byte and be empty.
    EXPECT_EQ(std::string(buf, got), std::string("\0\0\0\0tail\0\0\0\0", 12)) << path;
    // Reading wholly past the end is a success with nothing read, not an error.
    ASSERT_EQ(f->Read(100, buf, sizeof(buf), &got), ERROR_SUCCESS);
    EXPECT_EQ(got, 0u);
    // Cuts back into the gap, so the two bytes left are zeros, which is what GetStream must find
    // after the close.
    ASSERT_EQ(f->SetSize(2), ERROR_SUCCESS);
    ASSERT_EQ(f->Flush(), ERROR_SUCCESS);
    ASSERT_EQ(f->Close(), ERROR_SUCCESS);
    EXPECT_EQ(f->Close(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetStream(Path(path)), std::string(2, '\0')) << path;
  }
}

TEST_F(FileTest, ReadingAnExistingFileKeepsItsAccessTime) {
  // With an access time older than the modification time, a relatime mount updates it on
  // the next read unless the file was opened without access-time updates.
  std::string path = Path("f");
  WriteFile(path, "content");
  // utimensat takes the access time first, then the modification time.
  struct timespec times[2] = {{1000000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(path, Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
  char buf[16];
  size_t got = 0;
  ASSERT_EQ(f->Read(0, buf, sizeof(buf), &got), ERROR_SUCCESS);
  EXPECT_EQ(got, 7u);
  // Closed before the check, so an access time changed as late as the close would be seen too.
  f.reset();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

TEST_F(FileTest, AccessModesAreEnforced) {
  WriteFile(Path("f"), "abc");
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
  // The test made this file and may write it, so the refusal comes from the access asked for at
  // open and not from the file's mode.
  EXPECT_EQ(f->Write(0, "x", 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(f->SetSize(0), ERROR_ACCESS_DENIED);
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessWrite, &f), ERROR_SUCCESS);
  char c;
  size_t got;
  EXPECT_EQ(f->Read(0, &c, 1, &got), ERROR_ACCESS_DENIED);
  // A folder opens only when asked for, and never for data.
  EXPECT_EQ(OpenAs(dir_, Disposition::kOpenExisting, kAccessRead, &f), ERROR_ACCESS_DENIED);
  OpenOptions o;
  o.allow_directory = true;
  ASSERT_EQ(File::Open(std::string_view(dir_), PathKind::kFileName, o, &f), ERROR_SUCCESS);
  EXPECT_TRUE(f->is_directory());
  // The folder is open, so this is not the refusal of an open: reading data from a folder gives
  // its own code, ERROR_INVALID_FUNCTION, although the options asked for read access.
  EXPECT_EQ(f->Read(0, &c, 1, &got), ERROR_INVALID_FUNCTION);
  // Neither a fifo.
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  // A plain blocking open of a fifo for reading waits for a writer, and none comes here, so a File
  // that opened it that way would hang the test instead of failing it.
  EXPECT_EQ(OpenAs(Path("fifo"), Disposition::kOpenExisting, kAccessRead, &f), ERROR_ACCESS_DENIED);
}

TEST_F(FileTest, ErrorsMapToWin32Codes) {
  std::unique_ptr<File> f;
  EXPECT_EQ(OpenAs(Path("missing"), Disposition::kOpenExisting, kAccessRead, &f),
            ERROR_FILE_NOT_FOUND);
  // The system answers ENOENT both for a missing file and for a missing folder on the way to it.
  // Windows callers tell the two apart, so the code must depend on whether the parent exists.
  EXPECT_EQ(OpenAs(Path("no/such/folder/f"), Disposition::kOpenExisting, kAccessRead, &f),
            ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(OpenAs(Path("no/f"), Disposition::kCreateNew, kAccessWrite, &f), ERROR_PATH_NOT_FOUND);
  WriteFile(Path("file"), "");
  // Here a component on the way exists but is a regular file; that counts as a bad path too, not
  // as a missing file.
  EXPECT_EQ(OpenAs(Path("file/f"), Disposition::kOpenExisting, kAccessRead, &f),
            ERROR_PATH_NOT_FOUND);
  // A name of 300 bytes is longer than the 255 that Linux file systems commonly allow for one
  // component.
  EXPECT_EQ(OpenAs(Path(std::string(300, 'n')), Disposition::kCreateNew, kAccessWrite, &f),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(OpenAs("", Disposition::kOpenExisting, kAccessRead, &f), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(
      OpenAs(Path("missing:s"), Disposition::kOpenExisting, kAccessRead, &f, PathKind::kStreamPath),
      ERROR_FILE_NOT_FOUND);
  // The file exists and the stream does not; the code is the same as for the missing file above.
  EXPECT_EQ(
      OpenAs(Path("file:s"), Disposition::kOpenExisting, kAccessRead, &f, PathKind::kStreamPath),
      ERROR_FILE_NOT_FOUND);
  // A high surrogate with no partner is not valid UTF-16 and has no byte form, so the path must be
  // refused before the file system is asked.
  std::u16string lone = BytesToUtf16(Path("x")) + u"\xD800";
  OpenOptions o;
  EXPECT_EQ(File::Open(std::u16string_view(lone), PathKind::kFileName, o, &f), ERROR_INVALID_NAME);
}

TEST_F(FileTest, PermissionDeniedIsAccessDenied) {
  // Root may open anything, so the refusal is shown by a child that dropped root.
  WriteFile(Path("locked"), "secret");
  chmod(Path("locked").c_str(), 0000);
  // Lets another user search the temporary folder; otherwise the refusals could come from this
  // folder and prove nothing about the files in it.
  chmod(dir_.c_str(), 0777);
  std::string locked = Path("locked"), in_locked = Path("closed/f");
  mkdir(Path("closed").c_str(), 0700);
  WriteFile(in_locked, "x");
  // Reports by number instead of by EXPECT, because in a child process a failed expectation would
  // not reach the parent's results. The values 1 to 5 name the step that failed.
  auto check = [&]() -> int {
    std::unique_ptr<File> f;
    OpenOptions o;
    if (File::Open(std::string_view(locked), PathKind::kFileName, o, &f) != ERROR_ACCESS_DENIED)
      return 1;
    if (File::Open(std::string_view(in_locked), PathKind::kFileName, o, &f) != ERROR_ACCESS_DENIED)
      return 2;
    std::u16string w = BytesToUtf16(locked);
    // Asks for no data access (0) and shares reading and writing (3); even such a query-only open
    // must be refused, with the reason in GetLastError.
    if (CreateFileW(w.c_str(), 0, 3, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE)
      return 3;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 4;
    // The attributes are still known from the file's status.
    if (GetFileAttributesW(w.c_str()) != FILE_ATTRIBUTE_READONLY) return 5;
    return 0;
  };
  int code = geteuid() == 0 ? test::RunAsNobody(check) : check();
  if (code == 125 || code == -1) GTEST_SKIP() << "cannot drop to uid 65534 here";
  EXPECT_EQ(code, 0);
}

TEST_F(FileTest, WriteFailingHalfwayReportsTheError) {
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kCreateNew, kAccessWrite, &f), ERROR_SUCCESS);
  // The first pwrite writes half of what it is given; the second finds the disk full.
  static int calls;
  // Set apart from the declaration because a static keeps its value when the test is repeated in
  // one process.
  calls = 0;
  syscalls().pwrite = [](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
    // Of the 1000 bytes 500 are written, a short write without an error. Write must go on with the
    // rest, which makes the second call and meets ENOSPC.
    if (++calls == 1) return ::pwrite(fd, buf, n / 2, off);
    errno = ENOSPC;
    return -1;
  };
  std::string data(1000, 'd');
  EXPECT_EQ(f->Write(0, data.data(), data.size()), ERROR_DISK_FULL);
  EXPECT_EQ(calls, 2);
  ResetSyscalls();
  uint64_t size = 0;
  ASSERT_EQ(f->GetSize(&size), ERROR_SUCCESS);
  EXPECT_EQ(size, 500u);  // what was written stays; the caller knows it failed
}

TEST_F(FileTest, CachedChunksOfASparseFileLooksOnlyAtItsData) {
  // 4 KiB of data 256 GiB into a file that is otherwise one hole: the look maps the data's
  // window, not the 4096 windows of 64 MiB that the size spans.
  const std::string path = Path("sparse");
  const uint64_t at = uint64_t{256} << 30;
  {
    std::unique_ptr<File> f;
    ASSERT_EQ(OpenAs(path, Disposition::kCreateNew, kAccessReadWrite, &f), ERROR_SUCCESS);
    std::string data(4096, 'd');
    if (f->Write(at, data.data(), data.size()) != ERROR_SUCCESS)
      GTEST_SKIP() << "no sparse file of 256 GiB here";
    char back[4096];
    size_t n = 0;
    // Reading the block back brings its pages into the page cache, which is what the look below
    // must find.
    ASSERT_EQ(f->Read(at, back, sizeof(back), &n), ERROR_SUCCESS);  // in the cache now
  }
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(path, Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
  static int maps;
  maps = 0;
  syscalls().mmap = [](void* addr, size_t len, int prot, int flags, int fd, off_t off) {
    ++maps;
    return ::mmap(addr, len, prot, flags, fd, off);
  };
  std::vector<bool> cached;
  const DWORD e = f->CachedChunks(uint64_t{1} << 20, &cached);
  // Restored before the assertions, since a failed ASSERT leaves the test at once and would leave
  // the counting mmap in place.
  ResetSyscalls();
  ASSERT_EQ(e, ERROR_SUCCESS);
  // With chunks of 1 MiB the offset of 256 GiB is chunk 262144, the last one, so there are 262145
  // chunks. The ones before it are hole and must read as not cached.
  ASSERT_EQ(cached.size(), (at >> 20) + 1);
  EXPECT_TRUE(cached.back());
  EXPECT_EQ(std::count(cached.begin(), cached.end(), true), 1);
  EXPECT_LE(maps, 2);
}

TEST_F(FileTest, FaultHookFailsCallsByName) {
  // The hook cannot capture, so it compares with this static; changing the static later moves the
  // fault to another call without setting a new hook.
  static const char* s_fail;
  s_fail = "fdatasync";
  SetSyscallFaultHook([](const char* name) { return std::strcmp(name, s_fail) == 0 ? EIO : 0; });
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kCreateNew, kAccessWrite, &f), ERROR_SUCCESS);
  ASSERT_EQ(f->Write(0, "x", 1), ERROR_SUCCESS);
  EXPECT_EQ(f->Flush(), ERROR_IO_DEVICE);
  s_fail = "open";
  // A second object, so that f stays open and can be flushed again once the faults are gone.
  std::unique_ptr<File> g;
  EXPECT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessRead, &g), ERROR_IO_DEVICE);
  SetSyscallFaultHook(nullptr);
  // The earlier failure was injected in front of the real call and must not stick to the object.
  EXPECT_EQ(f->Flush(), ERROR_SUCCESS);
}

TEST_F(FileTest, DeleteChecksThePathStillLeadsToTheOpenFile) {
  WriteFile(Path("f"), "mine");
  std::unique_ptr<File> f;
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
  // A rename keeps the inode, so f is still the file now called "moved", while the name "f" is
  // about to lead to a different one. Comparing device and inode tells them apart; comparing paths
  // would not.
  ASSERT_EQ(rename(Path("f").c_str(), Path("moved").c_str()), 0);
  WriteFile(Path("f"), "someone else's");
  EXPECT_EQ(f->Delete(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFile(Path("f")), "someone else's");

  ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
  f->SetDeleteOnClose(true);
  EXPECT_EQ(f->Close(), ERROR_SUCCESS);
  EXPECT_FALSE(Exists(Path("f")));
  // A stream deleted through its File is not written back at close.
  ASSERT_EQ(PutStream(Path("g"), "x"), ERROR_SUCCESS);
  ASSERT_EQ(OpenAs(Path("g:s"), Disposition::kCreateNew, kAccessWrite, &f, PathKind::kStreamPath),
            ERROR_SUCCESS);
  ASSERT_EQ(f->Write(0, "data", 4), ERROR_SUCCESS);
  // The four bytes written may still be held in memory at this point. Had Delete not cancelled the
  // write-back, Close would store them again and the stream would reappear.
  ASSERT_EQ(f->Delete(), ERROR_SUCCESS);
  EXPECT_EQ(f->Close(), ERROR_SUCCESS);
  DWORD e = 0;
  GetStream(Path("g:s"), &e);
  EXPECT_EQ(e, ERROR_FILE_NOT_FOUND);
  // Deleting through a stream's File removes that stream alone, never the file that carries it.
  EXPECT_TRUE(Exists(Path("g")));
}

// Counts the status calls and the record reads an open makes, by kind.
struct FactCalls {
  int fstat = 0, statx = 0, dosattrib = 0, acl = 0;
};
// Global because the replacement calls below cannot capture anything.
FactCalls g_fact_calls;

// Zeroes the counters and then wraps three calls, each of which still makes the real one, so File
// behaves as usual while it is counted. Attributes with other names pass uncounted. A caller ends
// the counting with ResetSyscalls.
void CountFactCalls() {
  g_fact_calls = FactCalls();
  syscalls().fstat = [](int fd, struct stat* st) -> int {
    ++g_fact_calls.fstat;
    return ::fstat(fd, st);
  };
  syscalls().statx = [](int dirfd, const char* path, int flags, unsigned int mask,
                        struct statx* stx) -> int {
    ++g_fact_calls.statx;
    return ::statx(dirfd, path, flags, mask, stx);
  };
  syscalls().fgetxattr = [](int fd, const char* name, void* value, size_t size) -> ssize_t {
    if (std::strcmp(name, "user.DOSATTRIB") == 0) ++g_fact_calls.dosattrib;
    if (std::strcmp(name, "system.posix_acl_access") == 0) ++g_fact_calls.acl;
    return ::fgetxattr(fd, name, value, size);
  };
}

// A regression test of the questions a store asked its source several times over: one open
// answers its size, attributes, times and security from the one status call its open made,
// one read of the attribute record and one probe of the ACL.
TEST_F(FileTest, AnOpenAsksTheFileEachQuestionOnce) {
  WriteFile(Path("f"), "data");
  std::unique_ptr<File> f;
  // Starts after the file is written but before the open, so the status call made by the open
  // itself is part of the count.
  CountFactCalls();
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
  // The first round may ask the file; the second must be answered from what the open has kept.
  for (int round = 0; round < 2; ++round) {
    uint64_t size = 0;
    DWORD attributes = 0;
    FileTimes times;
    std::string record;
    EXPECT_EQ(f->GetSize(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(f->GetAttributes(&attributes), ERROR_SUCCESS);
    EXPECT_EQ(f->GetTimes(&times), ERROR_SUCCESS);
    EXPECT_EQ(f->GetTimes(&times, false), ERROR_SUCCESS);
    EXPECT_EQ(f->GetSecurity(&record), ERROR_SUCCESS);
  }
  // Either kind of status call will do, so the two are added: one in total has to serve the open,
  // the sizes and the times of both rounds.
  EXPECT_EQ(g_fact_calls.fstat + g_fact_calls.statx, 1);
  // The attributes and the creation time come from the same record, so GetAttributes and GetTimes
  // must share one read of it.
  EXPECT_EQ(g_fact_calls.dosattrib, 1);
  EXPECT_LE(g_fact_calls.acl, 1);
  ResetSyscalls();
}

// What an open learnt is asked again after every change: its own, another open's in this
// process, and (for a new open) anyone's.
TEST_F(FileTest, WhatAnOpenLearntFollowsEveryChange) {
  WriteFile(Path("f"), "data");
  std::unique_ptr<File> f, g;
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessReadWrite, &f), ERROR_SUCCESS);
  uint64_t size = 0;
  DWORD a = 0;
  FileTimes t;
  std::string record;
  ASSERT_EQ(f->GetSize(&size), ERROR_SUCCESS);
  ASSERT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
  ASSERT_EQ(f->GetTimes(&t), ERROR_SUCCESS);
  ASSERT_EQ(f->GetSecurity(&record), ERROR_SUCCESS);
  EXPECT_EQ(a, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));

  // Extends the four bytes of "data" to 8. The size was asked just before, so a value kept from
  // then would still say 4.
  ASSERT_EQ(f->Write(4, "more", 4), ERROR_SUCCESS);
  EXPECT_EQ(f->GetSize(&size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u) << "its own write";
  ASSERT_EQ(f->SetSize(2), ERROR_SUCCESS);
  EXPECT_EQ(f->GetSize(&size), ERROR_SUCCESS);
  EXPECT_EQ(size, 2u) << "its own new size";

  // Counted in units of 100 ns since 1601: 13200000000 seconds, less the 11644473600 up to 1970,
  // is 1555526400 in Unix time.
  const uint64_t when = 132000000000000000ull;  // in 2019
  // The two times are kept in different places, creation in user.DOSATTRIB and last write in the
  // inode, so both the kept record and the kept status have to be asked again. The null leaves the
  // access time alone.
  ASSERT_EQ(f->SetTimes(&when, nullptr, &when), ERROR_SUCCESS);
  ASSERT_EQ(f->GetTimes(&t), ERROR_SUCCESS);
  EXPECT_EQ(t.last_write, when);
  EXPECT_EQ(t.creation, when);

  ASSERT_EQ(f->SetAttributes(FILE_ATTRIBUTE_HIDDEN), ERROR_SUCCESS);
  ASSERT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN)) << "its own attributes";

  // Another open of this process makes it read-only: the mode in the first open's security
  // record and its attributes show it.
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessNone, &g), ERROR_SUCCESS);
  // Needs no data access, so g is opened with none. The new value replaces HIDDEN rather than
  // adding to it, and f, which asked just before, must not answer from its old record.
  ASSERT_EQ(g->SetAttributes(FILE_ATTRIBUTE_READONLY), ERROR_SUCCESS);
  ASSERT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) << "another open's attributes";
  std::string now;
  ASSERT_EQ(f->GetSecurity(&now), ERROR_SUCCESS);
  // READONLY on a regular file also clears the write bits of its mode, and the security record
  // reflects the mode, so it can no longer equal the one read at the start.
  EXPECT_NE(now, record) << "another open's mode";
  g.reset();
  f.reset();

  // Changed behind the process's back between two opens: the new open reads it fresh.
  ASSERT_EQ(::chmod(Path("f").c_str(), 0644), 0);
  // Grows the file from 2 bytes to 7 by a direct call, which File's own count of changes does not
  // see; that is why f was closed first and is opened anew.
  ASSERT_EQ(::truncate(Path("f").c_str(), 7), 0);
  // With the record gone and the write bits given back, nothing is left to report and the
  // attributes fall back to NORMAL. The call would fail if there were no record, so it also
  // confirms where the attributes were kept.
  ASSERT_EQ(::removexattr(Path("f").c_str(), "user.DOSATTRIB"), 0);
  ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS);
  ASSERT_EQ(f->GetSize(&size), ERROR_SUCCESS);
  EXPECT_EQ(size, 7u);
  ASSERT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
  EXPECT_EQ(a, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
}

TEST_F(FileTest, AnOpenWhereTheSystemHasNoExtendedStatusTakesThePlainOne) {
  WriteFile(Path("f"), "data");
  // ENOSYS is a kernel without the call; EPERM is how some system call filters refuse it. Either
  // must lead to the plain status call rather than to a failed open.
  for (int err : {ENOSYS, EPERM}) {
    static int s_err;
    // Assigned on each pass because an initialiser on the static would run just once and leave
    // ENOSYS in place for the EPERM pass.
    s_err = err;
    syscalls().statx = [](int, const char*, int, unsigned int, struct statx*) -> int {
      errno = s_err;
      return -1;
    };
    std::unique_ptr<File> f, g;
    ASSERT_EQ(OpenAs(Path("f"), Disposition::kOpenExisting, kAccessRead, &f), ERROR_SUCCESS) << err;
    uint64_t size = 0;
    DWORD a = 0;
    EXPECT_EQ(f->GetSize(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(f->GetAttributes(&a), ERROR_SUCCESS);
    EXPECT_EQ(a, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    // Creating an unnamed file is a separate way to make a File, so it is checked for the same
    // fallback.
    EXPECT_EQ(
        File::CreateUnnamed(Path(""), OpenOptions{Disposition::kCreateNew, kAccessReadWrite}, &g),
        ERROR_SUCCESS)
        << err;
    ResetSyscalls();
  }
}

}  // namespace
}  // namespace hv::platform
