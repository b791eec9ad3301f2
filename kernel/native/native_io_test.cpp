// The native file IO on real files: open modes, links, data, metadata, streams, sharing,
// notifications and injected faults.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/native/content_tap.h"
#include "kernel/native/native_buffer.h"
#include "kernel/testing/kernel_test.h"
#include "kernel/testing/test_interface.h"
#include "platform/file_locks.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "platform/win32.h"

namespace hv::kernel {
namespace {

// Drives native file IO objects against real files in a temporary folder and compares what the IO
// reports with what plain system calls find on disk. A test creates an IO, sets its name, open
// mode and access as properties, completes it with ObjCreateDone, works through the Io and Prop
// calls, and looks at the file mostly after ObjClose, since a replacing or newly made plain file
// takes its name at the close. Failures are produced by making a chosen system call fail through
// the kernel's fault injection, and the same mechanism counts calls. The stream tests extend the
// fixture with a stream enumerator as parent and run once for each of the two stream stores.
constexpr uint64_t kUnixEpochFiletime = 116444736000000000ull;

// Uses lstat, so a symbolic link counts as present even when its target is missing. An error of
// another kind also reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A missing file and an empty one both give an empty string, so a test that expects "" must check
// Exists as well, as the open mode table does.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates in place: an existing file keeps its inode, its mode and its extended attributes. The
// stream closes on return, so the next open sees the bytes, but nothing is synced to the disk
// here.
void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// The value of an extended attribute, or "<none>".
std::string Xattr(const std::string& path, const std::string& name) {
  // Larger than the 65536 bytes Linux allows for one attribute value, so a value that is too long
  // for the buffer cannot be mistaken for a missing one.
  char buf[70000];
  ssize_t n = ::getxattr(path.c_str(), name.c_str(), buf, sizeof(buf));
  // The length comes from the call and not from a terminator, because stored values may hold zero
  // bytes, such as the one Marked appends.
  return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

class NativeIoTest : public hv::testing::KernelTest {
 protected:
  std::string Path(const std::string& name) { return tmp() + "/" + name; }

  // A native IO on full (CP_NARROW), child of parent (the root when null), opened with the
  // modes; on failure nothing is left and the open's result is returned.
  // With container, the IO is made as a container makes its file (PROP_NATIVE_CONTAINER_FLAG).
  tERROR Open(const std::string& full, tDWORD open, tDWORD access, hOBJECT* out,
              hOBJECT parent = nullptr, bool container = false) {
    *out = nullptr;
    // The object stays in a local until the open has succeeded. Callers rely on *out being null
    // after a failure to decide whether there is something to close.
    hOBJECT io = nullptr;
    // The parent decides how a colon in the name is read: below the stream enumerator the name is
    // a stream path, below the root it is a plain file name.
    tERROR e = ObjCreate(parent != nullptr ? parent : root(), &io, IID_IO, PID_NATIVE_IO, 0);
    if (HV_FAILED(e)) return e;
    // The flag, name, mode and access have to be set before ObjCreateDone, which does the open.
    // The first step that fails skips the rest, and its code is the one returned.
    if (container) e = PropSetBool(io, PROP_NATIVE_CONTAINER_FLAG, 1);
    if (HV_SUCCEEDED(e)) e = PropSetStr(io, nullptr, PROP_FULL_NAME, full.c_str(), 0, CP_NARROW);
    if (HV_SUCCEEDED(e)) e = PropSetDword(io, PROP_OPEN_MODE, open);
    if (HV_SUCCEEDED(e)) e = PropSetDword(io, PROP_ACCESS_MODE, access);
    if (HV_SUCCEEDED(e)) e = ObjCreateDone(io);
    if (HV_FAILED(e)) {
      // A refused object still exists and must be closed. Its PROP_NATIVE_ERROR goes with it, so
      // tests that check the native error build their IO by hand instead of calling this helper.
      ObjClose(io);
      return e;
    }
    *out = io;
    return errOK;
  }
  // A container's new file, opened as the storage opens it for a store.
  tERROR OpenContainer(const std::string& full, hOBJECT* out) {
    // The low three bits of 0x72 are 2, create new, so an existing file makes this fail with
    // ERR_ALREADY_EXISTS and is left alone.
    return Open(full, 0x72, ACCESS_READ_WRITE, out, nullptr, true);
  }

  // Reads a string property in either code page and returns it as narrow text, or "<error>" when
  // the property cannot be read.
  static std::string Text(hOBJECT obj, tPROPID prop, tCODEPAGE cp = CP_NARROW) {
    char buf[4096] = {};
    tDWORD n = 0;
    if (HV_FAILED(PropGetStr(obj, &n, prop, buf, sizeof(buf), cp))) return "<error>";
    if (cp == CP_UNICODE) {
      // For CP_UNICODE the count is in bytes, hence the division by two. Trailing zeros are
      // stripped so that a counted terminator makes no difference: 8 bytes give 4 units, and "abc"
      // is left.
      std::u16string w(reinterpret_cast<const char16_t*>(buf), n / 2);
      while (!w.empty() && w.back() == 0) w.pop_back();
      std::string narrow;
      // Characters outside ASCII become a question mark, which is enough here because the names
      // these tests read back are plain ASCII.
      for (char16_t c : w) narrow += c < 0x80 ? static_cast<char>(c) : '?';
      return narrow;
    }
    return std::string(buf);
  }

  // Asks the IO for its size and reads that much from the start, so it shows the file as the IO
  // sees it, with held-back writes included. An IO without read access gives "<error>".
  static std::string ReadAll(hOBJECT io) {
    tQWORD size = 0;
    if (HV_FAILED(IoGetSize(io, &size))) return "<error>";
    std::string data(size, '\0');
    tDWORD got = 0;
    if (HV_FAILED(IoSeekRead(io, &got, 0, data.data(), static_cast<tDWORD>(size))))
      return "<error>";
    // Cut to the count really delivered, so a short read shows as a shorter string and not as
    // trailing zeros.
    data.resize(got);
    return data;
  }
};

// ---- Opening ----

TEST_F(NativeIoTest, OpenModesCreateOpenOrReplaceAsTheirLowBitsSay) {
  // One row: the mode, whether a file holding "old" is there first, the expected result of the
  // open, and the content after the IO is closed again.
  struct Case {
    tDWORD mode;
    bool exists;
    tERROR result;
    const char* after;  // content afterwards, null: no file
  };
  // The bits above the low three must not change the disposition: 0x41 and 0x71 end in 1 and open
  // what exists, 0x72 and 0x62 end in 2 and create, 0x67 ends in 7 and replaces. The low values 0
  // and 4 name no disposition and are refused before the file is touched.
  const Case cases[] = {
      {1, true, errOK, "old"},
      {1, false, ERR_OBJECT_NOT_FOUND, nullptr},
      {2, true, ERR_ALREADY_EXISTS, "old"},
      {2, false, errOK, ""},
      {7, true, errOK, ""},
      {7, false, errOK, ""},
      {3, true, errOK, "old"},
      {3, false, errOK, ""},
      {5, true, errOK, ""},
      {5, false, ERR_OBJECT_NOT_FOUND, nullptr},
      {0x41, true, errOK, "old"},
      {0x71, true, errOK, "old"},
      {0x72, true, ERR_ALREADY_EXISTS, "old"},
      {0x72, false, errOK, ""},
      {0x62, true, ERR_ALREADY_EXISTS, "old"},
      {0x67, true, errOK, ""},
      {0, true, ERR_INVALID_PARAMETER, "old"},
      {4, false, ERR_INVALID_PARAMETER, nullptr},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A fresh name per row, so that what one row leaves behind cannot decide the result of the
    // next.
    std::string path = Path("f" + std::to_string(i++));
    if (c.exists) Spit(path, "old");
    hOBJECT io = nullptr;
    EXPECT_EQ(Open(path, c.mode, ACCESS_READ_WRITE, &io), c.result)
        << "mode 0x" << std::hex << c.mode << " exists " << c.exists;
    if (io != nullptr) {
      EXPECT_EQ(PropGetDword(io, PROP_OPEN_MODE), c.mode) << "higher bits are kept";
      ObjClose(io);
    }
    // Looked at after the close on purpose: with modes 2 and 7 a plain file is built under a
    // temporary name and appears at its own name when the IO closes.
    EXPECT_EQ(Exists(path), c.after != nullptr) << "mode 0x" << std::hex << c.mode;
    if (c.after != nullptr) {
      EXPECT_EQ(Slurp(path), c.after) << "mode 0x" << std::hex << c.mode;
    }
  }
}

// The modes are refused at different points. Mode 7 sees the link before it builds anything, mode
// 3 opens the target and then finds that the entry is not the opened file, and mode 5 opens
// without following links.
TEST_F(NativeIoTest, CreatingThroughASymbolicLinkIsRefusedAndTheTargetStays) {
  std::string target = Path("target"), link = Path("link");
  Spit(target, "secret");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (tDWORD mode : {7u, 3u, 5u, 0x67u}) {
    hOBJECT io = nullptr;
    // Built by hand because the native error has to be read from the refused object before it is
    // closed.
    ASSERT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
    PropSetStr(io, nullptr, PROP_FULL_NAME, link.c_str(), 0, CP_NARROW);
    PropSetDword(io, PROP_OPEN_MODE, mode);
    PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ_WRITE);
    EXPECT_EQ(ObjCreateDone(io), ERR_ACCESS_DENIED) << "mode " << mode;
    EXPECT_EQ(PropGetDword(io, PROP_NATIVE_ERROR), ERROR_CANT_RESOLVE_FILENAME);
    ObjClose(io);
  }
  hOBJECT io = nullptr;
  // Mode 2 looks for an existing entry before it asks what kind of entry it is, so a link gives
  // "already exists" and not the link error.
  EXPECT_EQ(Open(link, 2, ACCESS_WRITE, &io), ERR_ALREADY_EXISTS);
  EXPECT_EQ(Slurp(target), "secret");
  struct stat st;
  // lstat looks at the link itself. Had the replacement been renamed over it, a regular file would
  // show here.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Opening an existing file follows the link for reading only.
  EXPECT_EQ(Open(link, 0x71, ACCESS_READ_WRITE, &io), ERR_ACCESS_DENIED);
  ASSERT_EQ(Open(link, 1, ACCESS_READ, &io), errOK);
  EXPECT_EQ(ReadAll(io), "secret");
  // Widening opens the path again with write access and then finds a link at the end of it. The IO
  // must keep its first open file and its old access, as the next line checks.
  EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ_WRITE), ERR_ACCESS_DENIED);
  EXPECT_EQ(PropGetDword(io, PROP_ACCESS_MODE), ACCESS_READ);
  ObjClose(io);
  EXPECT_EQ(Slurp(target), "secret");

  // A container follows no link at all, not even to read.
  EXPECT_EQ(Open(link, 0x41, ACCESS_READ, &io, nullptr, /*container=*/true), ERR_ACCESS_DENIED);
  EXPECT_EQ(io, nullptr);
}

TEST_F(NativeIoTest, AContainersNewFileIsItsUsersAlone) {
  // The umask is pinned so the expected modes do not depend on who runs the test: a plain file
  // asks for 0666 and 022 leaves 0644, while the container's 0600 loses nothing. It belongs to the
  // whole process and is put back before the modes are compared.
  const mode_t old_umask = ::umask(022);
  hOBJECT io = nullptr;
  ASSERT_EQ(OpenContainer(Path("c.zrq"), &io), errOK);
  ObjClose(io);
  ASSERT_EQ(Open(Path("plain"), 2, ACCESS_WRITE, &io), errOK);
  ObjClose(io);
  ::umask(old_umask);
  struct stat st;
  ASSERT_EQ(::stat(Path("c.zrq").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Path("plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "other new files keep the usual mode";
}

TEST_F(NativeIoTest, RelativeNameBecomesAbsoluteAndNamesReadBackInBothCodePages) {
  // The folder is resolved first, because the working directory reads back without symbolic links
  // and the expected names below are built from it.
  char* real = ::realpath(tmp().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string folder = real;
  ::free(real);
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(::chdir(tmp().c_str()), 0);

  hOBJECT io = nullptr;
  ASSERT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
  // Path and name are set separately, in different code pages, and read back joined as
  // "./rel.txt". The name stays relative until the open makes it absolute.
  ASSERT_EQ(PropSetStr(io, nullptr, PROP_PATH, ".", 0, CP_NARROW), errOK);
  ASSERT_EQ(PropSetStr(io, nullptr, PROP_NAME, u"rel.txt", 0, CP_UNICODE), errOK);
  EXPECT_EQ(Text(io, PROP_NAME), "rel.txt");
  EXPECT_EQ(Text(io, PROP_PATH, CP_UNICODE), ".");
  EXPECT_EQ(Text(io, PROP_FULL_NAME), "./rel.txt");
  PropSetDword(io, PROP_OPEN_MODE, 7);
  PropSetDword(io, PROP_ACCESS_MODE, ACCESS_WRITE);
  tERROR done = ObjCreateDone(io);
  // The working directory is restored before the open's result is asserted, so a failed open
  // cannot leave later tests in the wrong folder.
  ASSERT_EQ(::chdir(old_cwd), 0);
  ASSERT_EQ(done, errOK);
  EXPECT_EQ(Text(io, PROP_FULL_NAME), folder + "/rel.txt");
  EXPECT_EQ(Text(io, PROP_FULL_NAME, CP_UNICODE), folder + "/rel.txt");
  EXPECT_EQ(Text(io, PROP_PATH), folder);
  EXPECT_EQ(Text(io, PROP_NAME, CP_UNICODE), "rel.txt");
  // Once open, the name is that of a real file, so it can no longer be changed through the
  // property.
  EXPECT_EQ(PropSetStr(io, nullptr, PROP_NAME, "other", 0, CP_NARROW), ERR_READ_ONLY);
  ObjClose(io);
  EXPECT_TRUE(Exists(folder + "/rel.txt"));
}

// The parent here is the root, so the open takes the whole string as one file name. Splitting it
// at the colon would have made "backup-10" with a stream, which the last check rules out.
TEST_F(NativeIoTest, AColonOutsideAStreamEnumeratorIsPartOfTheFileName) {
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("backup-10:30.tar"), 7, ACCESS_WRITE, &io), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "x", 1), errOK);
  EXPECT_EQ(Text(io, PROP_NAME), "backup-10:30.tar");
  ObjClose(io);
  EXPECT_EQ(Slurp(Path("backup-10:30.tar")), "x");
  EXPECT_FALSE(Exists(Path("backup-10")));
}

// ---- Data ----

TEST_F(NativeIoTest, ReadWriteSizeAndTheEndOfData) {
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("d"), 7, ACCESS_READ_WRITE, &io), errOK);
  // Starts at a value the calls below do not return, so a count that was left unset would show.
  tDWORD n = 99;
  ASSERT_EQ(IoSeekWrite(io, &n, 0, "hello world", 11), errOK);
  EXPECT_EQ(n, 11u);
  char buf[32] = {};
  EXPECT_EQ(IoSeekRead(io, &n, 0, buf, 5), errOK);
  EXPECT_EQ(std::string(buf, n), "hello");
  struct Read {
    tQWORD pos;
    tDWORD size;
    tERROR result;
    tDWORD count;
  };
  // The file has 11 bytes. A read of 100 at 6 gives the remaining 5 with WARN_EOF, a read at or
  // past 11 gives none with WARN_EOF, and a read that is satisfied in full, one of zero bytes
  // included, gives errOK.
  for (const Read& r : {Read{6, 100, WARN_EOF, 5}, Read{11, 4, WARN_EOF, 0},
                        Read{1000, 4, WARN_EOF, 0}, Read{0, 11, errOK, 11}, Read{3, 0, errOK, 0}}) {
    EXPECT_EQ(IoSeekRead(io, &n, r.pos, buf, r.size), r.result) << "at " << r.pos;
    EXPECT_EQ(n, r.count) << "at " << r.pos;
  }
  // Growing from 11 to 20 bytes appends 9 zeros, which the read below expects after the text.
  ASSERT_EQ(IoSetSize(io, 20), errOK);
  tQWORD size = 0;
  ASSERT_EQ(IoGetSize(io, &size), errOK);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(PropGetQword(io, PROP_SIZE_Q), 20u);
  EXPECT_EQ(PropGetDword(io, PROP_SIZE), 20u);
  EXPECT_EQ(ReadAll(io), std::string("hello world") + std::string(9, '\0'));
  // Writes past the end, which leaves a gap from 20 to 29 and makes the file 31 bytes long. The
  // cut to 5 must then drop both the gap and the byte behind it, even if that write was still held
  // back.
  ASSERT_EQ(IoSeekWrite(io, nullptr, 30, "!", 1), errOK);
  ASSERT_EQ(IoSetSize(io, 5), errOK);
  EXPECT_EQ(IoFlush(io), errOK);
  ObjClose(io);
  EXPECT_EQ(Slurp(Path("d")), "hello");
}

// A tap of the calling thread sees what each read gave and each write is to take, with
// its IO, and a write it refuses is not made; other threads' calls, and reads and writes
// that fail before they reach the file, do not reach it.
TEST_F(NativeIoTest, AThreadsContentTapSeesItsReadsAndDecidesItsWrites) {
  // Notes each call it gets as text, r or w with the position and the bytes, so one comparison at
  // the end covers order, position and content. Writing decides by the bytes alone: "refused" is
  // turned down and the rest is let through.
  struct Seen : ContentTap {
    std::vector<std::string> calls;
    void Read(hOBJECT, uint64_t pos, const void* data, size_t size) override {
      calls.push_back("r" + std::to_string(pos) + ":" +
                      std::string(static_cast<const char*>(data), size));
    }
    tERROR Writing(hOBJECT, uint64_t pos, const void* data, size_t size) override {
      std::string bytes(static_cast<const char*>(data), size);
      calls.push_back("w" + std::to_string(pos) + ":" + bytes);
      return bytes == "refused" ? ERR_CORRUPTED : errOK;
    }
  } seen;
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("d"), 7, ACCESS_READ_WRITE, &io), errOK);
  char buf[16] = {};
  {
    // The tap is in force for this thread until the block ends, which is why the read after the
    // block must leave no trace.
    ScopedContentTap tap(&seen);
    ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "abcdef", 6), errOK);
    tDWORD written = 99;
    EXPECT_EQ(IoSeekWrite(io, &written, 6, "refused", 7), ERR_CORRUPTED);
    // A refused write must report zero bytes taken and overwrite the 99 that was there.
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(IoSeekRead(io, nullptr, 4, buf, 10), WARN_EOF);  // gives 2 bytes
    ASSERT_EQ(IoSeekRead(io, nullptr, 9, buf, 4), WARN_EOF);   // gives none
    // The same IO used from another thread: the tap belongs to the thread that set it and not to
    // the object.
    std::thread other([&] { IoSeekRead(io, nullptr, 0, buf, 3); });
    other.join();
    EXPECT_EQ(IoSeekWrite(io, nullptr, 0, nullptr, 3), ERR_INVALID_PARAMETER);
  }
  IoSeekRead(io, nullptr, 0, buf, 3);  // after the tap is gone
  ObjClose(io);
  // The absent entries matter as much as the three present ones: the read at 9 that gave nothing,
  // the other thread's read, the write with a null buffer and the read after the block.
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"w0:abcdef", "w6:refused", "r4:ef"}));
  EXPECT_EQ(Slurp(Path("d")), "abcdef");
}

TEST_F(NativeIoTest, FlushOfACreatedFileAlsoMakesItsFolderEntryDurable) {
  Spit(Path("old"), "o");
  hOBJECT made = nullptr, opened = nullptr;
  ASSERT_EQ(Open(Path("new"), 2, ACCESS_WRITE, &made), errOK);
  // The contrast to the file above: this one was not created by its open, so its folder entry is
  // no concern of its flush.
  ASSERT_EQ(Open(Path("old"), 1, ACCESS_WRITE, &opened), errOK);
  kernel().ClearFaults();  // counts calls from here
  ASSERT_EQ(IoFlush(made), errOK);
  EXPECT_EQ(kernel().CallCount("sys:fdatasync"), 1u);
  EXPECT_EQ(kernel().CallCount("sys:fsync"), 1u) << "the folder, once";
  ASSERT_EQ(IoFlush(made), errOK);
  ASSERT_EQ(IoFlush(opened), errOK);
  // One from the first flush of the new file, one from its second and one from the old file, so
  // each flush syncs the data again although the folder is synced a single time.
  EXPECT_EQ(kernel().CallCount("sys:fdatasync"), 3u);
  EXPECT_EQ(kernel().CallCount("sys:fsync"), 1u) << "not again, and not for a file that was there";
  ObjClose(made);
  ObjClose(opened);
}

TEST_F(NativeIoTest, AccessModeGuardsTheData) {
  Spit(Path("a"), "abc");
  hOBJECT ro = nullptr, wo = nullptr;
  ASSERT_EQ(Open(Path("a"), 1, ACCESS_READ, &ro), errOK);
  EXPECT_EQ(IoSeekWrite(ro, nullptr, 0, "x", 1), ERR_ACCESS_DENIED);
  EXPECT_EQ(IoSetSize(ro, 0), ERR_ACCESS_DENIED);
  ObjClose(ro);
  ASSERT_EQ(Open(Path("a"), 1, ACCESS_WRITE, &wo), errOK);
  char c;
  EXPECT_EQ(IoSeekRead(wo, nullptr, 0, &c, 1), ERR_ACCESS_DENIED);
  ObjClose(wo);
  EXPECT_EQ(Slurp(Path("a")), "abc");
  hOBJECT io = nullptr;
  ASSERT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
  // A value outside the access bits is refused when it is set, before there is a file to open.
  EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, 4), ERR_INVALID_PARAMETER);
  EXPECT_EQ(IoSeekRead(io, nullptr, 0, &c, 1), ERR_NOT_INITIALIZED) << "not open yet";
  // Before the open the attributes read as 0, which differs from the FILE_ATTR_NORMAL of an open
  // file without stored attributes.
  EXPECT_EQ(PropGetDword(io, PROP_ATTRIBUTES), 0u);
  ObjClose(io);
}

TEST_F(NativeIoTest, SizeAt4GiBOrMoreHasNo32BitForm) {
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("big"), 7, ACCESS_READ_WRITE, &io), errOK);
  // 5 GiB is above the 32-bit limit of 4294967296. Cut to 32 bits it would read as 1 GiB, a
  // believable wrong size, so PROP_SIZE has to fail instead.
  const tQWORD big = 5ull << 30;
  ASSERT_EQ(IoSetSize(io, big), errOK);  // sparse
  EXPECT_EQ(PropGetQword(io, PROP_SIZE_Q), big);
  // Both start at values that are not zero, so that the count of 0 after the failure is known to
  // have been written by the call.
  tDWORD v = 7, n = 9;
  EXPECT_EQ(PropGet(io, &n, PROP_SIZE, &v, 4), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 0u);
  ObjClose(io);
}

// ---- Metadata ----

TEST_F(NativeIoTest, AttributesGoToUserDosAttribAsVersion5) {
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("attr"), 7, ACCESS_READ_WRITE, &io), errOK);
  EXPECT_EQ(PropGetDword(io, PROP_ATTRIBUTES), FILE_ATTR_NORMAL) << "no user.DOSATTRIB yet";
  ASSERT_EQ(PropSetDword(io, PROP_ATTRIBUTES, FILE_ATTR_HIDDEN | FILE_ATTR_ARCHIVE), errOK);
  // Hidden is 0x02 and archive is 0x20, which together give 0x22. Both properties must show the
  // same bits.
  EXPECT_EQ(PropGetDword(io, PROP_ATTRIBUTES), 0x22u);
  EXPECT_EQ(PropGetDword(io, PROP_NATIVE_ATTRIBUTES), 0x22u);
  // Taken while the IO is open, to be compared with the copy in the attribute after the close.
  tQWORD created = PropGetQword(io, PROP_CREATION_TIME);
  ObjClose(io);
  std::string blob = Xattr(Path("attr"), "user.DOSATTRIB");
  ASSERT_EQ(blob.size(), 24u);
  const unsigned char head[16] = {0, 0, 5, 0, 5, 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0};
  EXPECT_EQ(blob.substr(0, 16), std::string(reinterpret_cast<const char*>(head), 16));
  uint64_t kept = 0;
  // Puts the last 8 bytes together with the lowest byte first. The cast to unsigned char comes
  // before the widening, as a byte of 0x80 or more would otherwise carry its sign into the higher
  // bytes.
  for (int i = 0; i < 8; ++i)
    kept |= static_cast<uint64_t>(static_cast<unsigned char>(blob[16 + i])) << (8 * i);
  EXPECT_EQ(kept, created);
  EXPECT_NE(created, 0u);
}

TEST_F(NativeIoTest, TimesRoundTripAt100Nanoseconds) {
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("t"), 7, ACCESS_READ_WRITE, &io), errOK);
  // The last digits are not zero on purpose: a store that kept only microseconds would lose them
  // and fail the comparison.
  const tQWORD write_time = 133000000001234567ull, access_time = 132000000007654321ull,
               creation = 131000000000000001ull;
  ASSERT_EQ(PropSet(io, nullptr, PROP_LAST_WRITE_TIME, &write_time, 8), errOK);
  ASSERT_EQ(PropSet(io, nullptr, PROP_LAST_ACCESS_TIME, &access_time, 8), errOK);
  ASSERT_EQ(PropSet(io, nullptr, PROP_CREATION_TIME, &creation, 8), errOK);
  EXPECT_EQ(PropGetQword(io, PROP_LAST_WRITE_TIME), write_time);
  EXPECT_EQ(PropGetQword(io, PROP_LAST_ACCESS_TIME), access_time);
  EXPECT_EQ(PropGetQword(io, PROP_CREATION_TIME), creation);
  // A time is 8 bytes, and a shorter buffer is refused rather than widened.
  EXPECT_EQ(PropSet(io, nullptr, PROP_CREATION_TIME, &creation, 4), ERR_BUFFER_TOO_SMALL);
  ObjClose(io);
  struct stat st;
  ASSERT_EQ(::stat(Path("t").c_str(), &st), 0);
  // Moves the count from the year 1601 to the Unix epoch. Here that leaves 16555264001234567 units
  // of 100 ns: 1655526400 seconds and a rest of 1234567, which is 123456700 ns.
  uint64_t since = write_time - kUnixEpochFiletime;
  EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_sec), since / 10000000);
  EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_nsec), since % 10000000 * 100);
}

TEST_F(NativeIoTest, SecurityDescriptorSizeQueryAndApplication) {
  Spit(Path("src"), "s");
  Spit(Path("dst"), "d");
  ASSERT_EQ(::chmod(Path("src").c_str(), 0640), 0);
  ASSERT_EQ(::chmod(Path("dst").c_str(), 0604), 0);
  hOBJECT src = nullptr, dst = nullptr;
  ASSERT_EQ(Open(Path("src"), 1, ACCESS_READ, &src), errOK);
  tDWORD size = 0;
  // A null buffer of size 0 asks for the needed size and succeeds, while a real buffer that is too
  // small fails below and still reports that size.
  ASSERT_EQ(PropGet(src, &size, PROP_SECURITY_DESCRIPTOR, nullptr, 0), errOK);
  ASSERT_GE(size, 24u);
  std::string record(size, '\0');
  tDWORD got = 0;
  EXPECT_EQ(PropGet(src, &got, PROP_SECURITY_DESCRIPTOR, record.data(), 4), ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(got, size);
  ASSERT_EQ(PropGet(src, &got, PROP_SECURITY_DESCRIPTOR, record.data(), size), errOK);
  EXPECT_EQ(record.substr(0, 4), "HVSD");
  ASSERT_EQ(Open(Path("dst"), 1, ACCESS_READ_WRITE, &dst), errOK);
  // The record was taken from a file of mode 0640 and is applied to one of mode 0604, so the final
  // mode shows that it took effect.
  EXPECT_EQ(PropSet(dst, nullptr, PROP_SECURITY_DESCRIPTOR, record.data(), size), errOK);
  // A record that is not well formed is refused and must leave the mode just applied as it was.
  EXPECT_EQ(PropSet(dst, nullptr, PROP_SECURITY_DESCRIPTOR, "junk", 4), ERR_INVALID_PARAMETER);
  ObjClose(src);
  ObjClose(dst);
  struct stat st;
  ASSERT_EQ(::stat(Path("dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(NativeIoTest, LocalPropertiesAndTheHandle) {
  Spit(Path("h"), "data");
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("h"), 1, ACCESS_READ, &io), errOK);
  EXPECT_EQ(PropGetBool(io, PROP_NATIVE_CONTAINER_FLAG), 0);
  // The flag can still be set on an open IO and reads back. The open has already used its old
  // value, so the open file is not changed by it.
  EXPECT_EQ(PropSetBool(io, PROP_NATIVE_CONTAINER_FLAG, 1), errOK);
  EXPECT_EQ(PropSetBool(io, PROP_NATIVE_RESTORE_FLAG, 0), errOK);
  EXPECT_EQ(PropGetBool(io, PROP_NATIVE_CONTAINER_FLAG), 1);
  hOBJECT base = nullptr;
  EXPECT_EQ(PropGet(io, nullptr, PROP_NATIVE_BASE_OBJECT, &base, sizeof(base)),
            ERR_PROPERTY_NOT_FOUND);
  EXPECT_EQ(PropGetDword(io, PROP_CODEPAGE), CP_NARROW);
  EXPECT_EQ(PropGetDword(io, PROP_PLUGIN_ID), PID_NATIVE_IO);

  HANDLE handle = nullptr;
  tDWORD n = 0;
  ASSERT_EQ(PropGet(io, &n, PROP_NATIVE_HANDLE, &handle, sizeof(handle)), errOK);
  EXPECT_EQ(n, sizeof(HANDLE));
  // Looked up by name at run time, as a Windows program would do it, to show that the handle
  // property works with the native query function.
  auto query = reinterpret_cast<PFN_NtQueryInformationFile>(
      GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtQueryInformationFile"));
  ASSERT_NE(query, nullptr);
  // The records written here hold 64-bit sizes, so the buffer needs their alignment before it is
  // read through a record pointer.
  alignas(8) unsigned char buf[4096];
  IO_STATUS_BLOCK status{};
  ASSERT_EQ(query(handle, &status, buf, sizeof(buf), FileStreamInformation), STATUS_SUCCESS);
  auto* rec = reinterpret_cast<FILE_STREAM_INFORMATION*>(buf);
  // StreamNameLength counts bytes: the 7 characters of the unnamed data stream's name take 14. The
  // stream's size below is the 4 bytes of "data".
  EXPECT_EQ(std::u16string(rec->StreamName, rec->StreamNameLength / 2), u"::$DATA");
  EXPECT_EQ(rec->StreamSize.QuadPart, 4);
  EXPECT_EQ(CloseHandle(handle), FALSE) << "the IO keeps owning its handle";
  ObjClose(io);
}

// ---- Delete on close ----

TEST_F(NativeIoTest, DeleteOnCloseRemovesTheFileAndAFailedOpenRemovesNothing) {
  hOBJECT io = nullptr;
  Spit(Path("gone"), "old");
  ASSERT_EQ(Open(Path("gone"), 1, ACCESS_READ_WRITE, &io), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "x", 1), errOK);
  ASSERT_EQ(PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
  EXPECT_EQ(PropGetBool(io, pgOBJECT_DELETE_ON_CLOSE), 1);
  // Setting the flag removes nothing yet; the file goes when the IO is closed.
  EXPECT_TRUE(Exists(Path("gone")));
  ObjClose(io);
  EXPECT_FALSE(Exists(Path("gone")));
  // A new file never had its name: nothing is left of it either.
  ASSERT_EQ(Open(Path("new"), 7, ACCESS_READ_WRITE, &io), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "x", 1), errOK);
  EXPECT_FALSE(Exists(Path("new"))) << "it gets its name only when whole";
  ASSERT_EQ(PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
  ObjClose(io);
  EXPECT_FALSE(Exists(Path("new")));

  Spit(Path("kept"), "precious");
  ASSERT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
  PropSetStr(io, nullptr, PROP_FULL_NAME, Path("kept").c_str(), 0, CP_NARROW);
  PropSetDword(io, PROP_OPEN_MODE, 2);
  // Set before the open, so the flag is already there when the open is refused. The IO owns no
  // file then, and its close must not remove the one that was in the way.
  PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1);
  EXPECT_EQ(ObjCreateDone(io), ERR_ALREADY_EXISTS);
  ObjClose(io);
  EXPECT_EQ(Slurp(Path("kept")), "precious");
}

TEST_F(NativeIoTest, AContainersNewFileIsHiddenFromItsFirstMoment) {
  // Lists the whole folder and not just the names a test expects, so a leftover under whatever
  // name shows. It is sorted because a directory has no fixed order.
  auto names = [&] {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(tmp()))
      all.push_back(e.path().filename().string());
    std::sort(all.begin(), all.end());
    return all;
  };
  hOBJECT io = nullptr;
  ASSERT_EQ(OpenContainer(Path("c.zrq"), &io), errOK);
  // Read by path while the IO is still open, so the attribute is known to be there before the
  // close could have added it.
  EXPECT_EQ(Xattr(Path("c.zrq"), "user.DOSATTRIB").size(), 24u)
      << "the attribute came with the name";
  EXPECT_EQ(PropGetDword(io, PROP_ATTRIBUTES) & FILE_ATTR_HIDDEN, FILE_ATTR_HIDDEN);
  EXPECT_EQ(PropGetBool(io, PROP_NATIVE_CONTAINER_FLAG), 1);
  EXPECT_EQ(Text(io, PROP_FULL_NAME), Path("c.zrq"));
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "box", 3), errOK);
  kernel().ClearFaults();
  ASSERT_EQ(IoFlush(io), errOK);
  EXPECT_EQ(kernel().CallCount("sys:fsync"), 1u)
      << "a created file: its folder entry is made durable";
  ObjClose(io);
  EXPECT_EQ(OpenContainer(Path("c.zrq"), &io), ERR_ALREADY_EXISTS) << "mode 2 never replaces";
  EXPECT_EQ(Slurp(Path("c.zrq")), "box");
  EXPECT_EQ(names(), (std::vector<std::string>{"c.zrq"}));

  // Failing on the way leaves nothing behind: the file is made without a name...
  for (const char* op : {"sys:open", "sys:fsetxattr", "sys:linkat"}) {
    SCOPED_TRACE(op);
    // The three faults hit the steps in their order: making the file without a name, marking it
    // hidden and giving it its name. Until the last one succeeds nothing is visible, so closing
    // the file is cleanup enough.
    kernel().InjectFault(op, 1, EIO);
    EXPECT_NE(OpenContainer(Path("d.zrq"), &io), errOK);
    EXPECT_EQ(names(), (std::vector<std::string>{"c.zrq"}));
  }
  // ...or, where the file system makes no files without a name (the first open refused as
  // such a file system refuses it), under a temporary one: nothing under either name.
  for (const char* op : {"sys:fsetxattr", "sys:link", "sys:unlink"}) {
    SCOPED_TRACE(op);
    // Answers the attempt to make an unnamed file with "not supported", the one error after which
    // CreateHidden goes on to the temporary name.
    kernel().InjectFault("sys:open", 1, EOPNOTSUPP);
    // The unlink case is the awkward one, as the file has both names by then. The failed call is
    // the first unlink; the cleanup then removes the final name and tries the temporary one again.
    kernel().InjectFault(op, 1, EIO);
    EXPECT_NE(OpenContainer(Path("d.zrq"), &io), errOK);
    EXPECT_EQ(names(), (std::vector<std::string>{"c.zrq"}));
  }
  // The same fallback without a second fault, to show that it ends in a hidden file under the
  // right name.
  kernel().InjectFault("sys:open", 1, EOPNOTSUPP);
  ASSERT_EQ(OpenContainer(Path("e.zrq"), &io), errOK);
  EXPECT_EQ(PropGetDword(io, PROP_ATTRIBUTES) & FILE_ATTR_HIDDEN, FILE_ATTR_HIDDEN);
  ObjClose(io);
  EXPECT_EQ(names(), (std::vector<std::string>{"c.zrq", "e.zrq"})) << "no temporary left";
}

TEST_F(NativeIoTest, AFileBeingReplacedIsBuiltUnderTheNameOfItsOwnProcess) {
  // The temporary name carries the id of the process that builds the file, also in a
  // child made by fork after the parent made such names.
  auto temporary_names = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp())) {
      std::string n = e.path().filename().string();
      // A match at position 0 is a prefix test; a name with the text further on does not count.
      if (n.rfind(".hvcopy-", 0) == 0) names.push_back(n);
    }
    return names;
  };
  auto builds_under_own_id = [&](const std::string& name) {
    Spit(Path(name), "old");
    hOBJECT io = nullptr;
    if (Open(Path(name), 7, ACCESS_READ_WRITE, &io) != errOK) return false;
    std::vector<std::string> names = temporary_names();
    // The closing dash belongs to the prefix: without it process 12 would also match a name made
    // by process 123.
    const std::string mine = ".hvcopy-" + std::to_string(::getpid()) + "-";
    bool ok = names.size() == 1 && names[0].rfind(mine, 0) == 0;
    // The names were collected before this close, while the new version still lay beside the old
    // file. After it the temporary name must be gone.
    ObjClose(io);
    return ok && temporary_names().empty();
  };
  ASSERT_TRUE(builds_under_own_id("parent"));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, so it does not run the parent's test cleanup or exit handlers a
  // second time. The exit code is its sole report.
  if (child == 0) _exit(builds_under_own_id("child") ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child built under its own id";
}

// Set by the test below: runs right after a new container file gets its name.
std::function<void()> g_after_link;
// The system call table holds plain function pointers, so the replacement cannot capture anything
// and finds the real call and the hook in globals.
int (*g_real_linkat)(int, const char*, int, const char*, int) = nullptr;

TEST_F(NativeIoTest, AReaderThatOpensANewContainerTheMomentItIsNamedFindsItHeld) {
  g_real_linkat = platform::syscalls().linkat;
  platform::syscalls().linkat = [](int fd, const char* from, int to_fd, const char* to, int flags) {
    int r = g_real_linkat(fd, from, to_fd, to, flags);
    // Runs after the real link has succeeded and before the creator gets control back, which is
    // the earliest moment another opener could find the name.
    if (r == 0 && g_after_link) g_after_link();
    return r;
  };
  tERROR reader = errOK;
  // This open runs inside the writer's own open. It is refused because CreateHidden locks the file
  // before linking it; with the lock taken after the link the reader would get in here.
  g_after_link = [&] {
    hOBJECT io = nullptr;
    reader = Open(Path("c.zrq"), 1, ACCESS_READ, &io);  // what a recount does with a hidden file
    if (io != nullptr) ObjClose(io);
  };
  hOBJECT writer = nullptr;
  tERROR e = OpenContainer(Path("c.zrq"), &writer);
  // The hook refers to locals of this test, so it is cleared and the real call put back before the
  // checks and further file work.
  g_after_link = nullptr;
  platform::syscalls().linkat = g_real_linkat;
  EXPECT_EQ(e, errOK) << "the creator keeps its file";
  EXPECT_EQ(reader, ERR_ACCESS_DENIED) << "the reader finds it held by its writer";
  EXPECT_EQ(IoSeekWrite(writer, nullptr, 0, "box", 3), errOK);
  ObjClose(writer);
  EXPECT_EQ(Slurp(Path("c.zrq")), "box");
}

TEST_F(NativeIoTest, ARemovalAtCloseThatFailsIsTheClosesFailure) {
  // The close first looks whether the name still leads to its file and then removes it. A failure
  // of either step leaves the file there and must reach the caller of ObjClose.
  for (const char* op : {"sys:fstatat", "sys:unlink"}) {
    SCOPED_TRACE(op);
    hOBJECT io = nullptr;
    Spit(Path("doomed"), "x");
    ASSERT_EQ(Open(Path("doomed"), 1, ACCESS_READ_WRITE, &io), errOK);
    ASSERT_EQ(PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
    // Set after the open, so that the open's own looks at the path cannot use up the fault meant
    // for the close.
    kernel().InjectFault(op, 1, EIO);
    EXPECT_EQ(ObjClose(io), ERR_FAILED) << "the file is still there";
    EXPECT_TRUE(Exists(Path("doomed")));
    ASSERT_EQ(::unlink(Path("doomed").c_str()), 0);
  }
  // The file is gone before another IO may open it again.
  hOBJECT io = nullptr, next = nullptr;
  ASSERT_EQ(Open(Path("once"), 7, ACCESS_READ_WRITE, &io), errOK);
  ASSERT_EQ(PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
  EXPECT_EQ(ObjClose(io), errOK);
  EXPECT_EQ(Open(Path("once"), 1, ACCESS_READ_WRITE, &next), ERR_OBJECT_NOT_FOUND);
}

// ---- Sharing ----

TEST_F(NativeIoTest, AWriterExcludesOthersAndReadersShare) {
  Spit(Path("s"), "shared data");
  hOBJECT writer = nullptr, reader = nullptr, reader2 = nullptr, other = nullptr;
  ASSERT_EQ(Open(Path("s"), 1, ACCESS_READ_WRITE, &writer), errOK);
  EXPECT_EQ(Open(Path("s"), 1, ACCESS_READ, &reader), ERR_ACCESS_DENIED);
  // Mode 7 would replace the file. The share table is asked before anything is built, so a held
  // file is refused with its content whole.
  EXPECT_EQ(Open(Path("s"), 7, ACCESS_WRITE, &other), ERR_ACCESS_DENIED);
  EXPECT_EQ(Slurp(Path("s")), "shared data") << "a refused replace empties nothing";
  ObjClose(writer);
  ASSERT_EQ(Open(Path("s"), 1, ACCESS_READ, &reader), errOK);
  ASSERT_EQ(Open(Path("s"), 1, ACCESS_READ, &reader2), errOK);
  EXPECT_EQ(Open(Path("s"), 1, ACCESS_WRITE, &other), ERR_ACCESS_DENIED);
  // Widening an open reader while another reads is refused; alone it is granted.
  EXPECT_EQ(PropSetDword(reader, PROP_ACCESS_MODE, ACCESS_READ_WRITE), ERR_ACCESS_DENIED);
  EXPECT_EQ(PropGetDword(reader, PROP_ACCESS_MODE), ACCESS_READ);
  ObjClose(reader2);
  // With the other reader closed the same change is granted: the IO opens its file again for
  // writing and moves its entry in the share table from reader to writer.
  ASSERT_EQ(PropSetDword(reader, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
  EXPECT_EQ(PropGetDword(reader, PROP_ACCESS_MODE), ACCESS_READ_WRITE);
  EXPECT_EQ(IoSeekWrite(reader, nullptr, 0, "S", 1), errOK);
  EXPECT_EQ(Open(Path("s"), 1, ACCESS_READ, &other), ERR_ACCESS_DENIED);
  // Narrowing keeps the same open file and changes the lock and the table entry in place. The file
  // could still take writes, so the refusal on the next line comes from the IO's access mode.
  ASSERT_EQ(PropSetDword(reader, PROP_ACCESS_MODE, ACCESS_READ), errOK);
  EXPECT_EQ(IoSeekWrite(reader, nullptr, 0, "x", 1), ERR_ACCESS_DENIED);
  ASSERT_EQ(Open(Path("s"), 1, ACCESS_READ, &other), errOK) << "narrowed: readers share again";
  ObjClose(other);
  ObjClose(reader);
  EXPECT_EQ(Slurp(Path("s")), "Shared data");
}

TEST_F(NativeIoTest, WritersOnManyThreadsNeverHoldOneFileTogether) {
  Spit(Path("contended"), "");
  // holders counts the IOs open right now, most keeps the highest value seen, and granted proves
  // that the test did not pass merely because nobody got the file.
  std::atomic<int> holders{0}, most{0}, granted{0};
  auto run = [&] {
    for (int i = 0; i < 50; ++i) {
      hOBJECT io = nullptr;
      tERROR e = Open(Path("contended"), 1, ACCESS_READ_WRITE, &io);
      // Losing the race is the normal outcome and is skipped; a different error fails the test.
      if (e == ERR_ACCESS_DENIED) continue;
      ASSERT_EQ(e, errOK);
      int now = ++holders;
      int seen = most.load();
      // Raises the maximum without a lock. A failed exchange loads the newer value into seen, and
      // the loop ends once that is as high as this thread's own count.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++granted;
      EXPECT_EQ(IoSeekWrite(io, nullptr, 0, "w", 1), errOK);
      // Gives the other threads a chance to try their open while this one holds the file, which
      // makes an overlap more likely to show.
      std::this_thread::yield();
      // Counted down before the close: the other way round, another thread could open the file and
      // count itself in first, and two holders would be seen where there was one.
      --holders;
      ObjClose(io);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(run);
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(granted.load(), 0);
}

using platform::test::HeldByChild;

TEST_F(NativeIoTest, TheSharingRuleHoldsAgainstAnotherProcessUntilItIsKilled) {
  struct Case {
    const char* name;
    tDWORD child_access;  // what the other process holds the file with
    bool reader_allowed;  // whether this process may then read it
  };
  // Write access without read access makes a writer as well, so the third row must behave like the
  // second.
  const Case cases[] = {{"reader", ACCESS_READ, true},
                        {"writer", ACCESS_READ_WRITE, false},
                        {"write-only", ACCESS_WRITE, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    Spit(path, "held data");
    // The open happens in the child process, so this process's share table knows nothing of it and
    // the file lock alone has to keep the rule.
    HeldByChild child([&] {
      hOBJECT io = nullptr;
      return Open(path, 1, c.child_access, &io) == errOK;  // kept open until killed
    });
    ASSERT_TRUE(child.held());
    hOBJECT io = nullptr;
    EXPECT_EQ(Open(path, 1, ACCESS_READ, &io), c.reader_allowed ? errOK : ERR_ACCESS_DENIED);
    if (io != nullptr) {
      // Readers share; widening this one to a writer is refused, and it stays a reader.
      EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ_WRITE), ERR_ACCESS_DENIED);
      EXPECT_EQ(PropGetDword(io, PROP_NATIVE_ERROR), ERROR_SHARING_VIOLATION);
      EXPECT_EQ(ReadAll(io), "held data");
      ObjClose(io);
    }
    // The four modes meet the lock at different points: 1 and 3 after opening, 5 after opening but
    // before emptying, and 7 when it looks for holders before building a replacement.
    for (tDWORD mode : {tDWORD{1}, tDWORD{3}, tDWORD{5}, tDWORD{7}}) {
      SCOPED_TRACE("writer of open mode " + std::to_string(mode));
      hOBJECT writer = nullptr;
      EXPECT_EQ(Open(path, mode, ACCESS_READ_WRITE, &writer), ERR_ACCESS_DENIED);
      EXPECT_EQ(writer, nullptr);
    }
    EXPECT_EQ(Slurp(path), "held data") << "a refused writer empties and replaces nothing";
    hOBJECT meta = nullptr;
    // Access 0 gives the IO no role in sharing, so it takes no lock and meets none.
    ASSERT_EQ(Open(path, 1, 0, &meta), errOK) << "metadata alone is not held off";
    ObjClose(meta);

    // No cleanup code runs in a killed process. The kernel drops the lock with the process's
    // descriptors, so a crash does not leave a file held for good.
    child.Kill();
    hOBJECT writer = nullptr;
    ASSERT_EQ(Open(path, 1, ACCESS_READ_WRITE, &writer), errOK) << "the kill gave it up";
    ObjClose(writer);
  }
}

TEST_F(NativeIoTest, AContainerBeingMadeByAnotherProcessIsHeldFromItsFirstMoment) {
  const std::string path = Path("0123456789abcdef.zrq");
  HeldByChild child([&] {
    hOBJECT io = nullptr;
    // The child flushes before it reports, so "part" has left its write buffer and can be read
    // after the kill.
    return OpenContainer(path, &io) == errOK && IoSeekWrite(io, nullptr, 0, "part", 4) == errOK &&
           IoFlush(io) == errOK;
  });
  ASSERT_TRUE(child.held());
  hOBJECT io = nullptr;
  EXPECT_EQ(Open(path, 1, ACCESS_READ, &io), ERR_ACCESS_DENIED);
  // A second maker builds and locks a file of its own and fails only at the name, hence "already
  // exists" and not the sharing refusal the reader gets.
  EXPECT_EQ(OpenContainer(path, &io), ERR_ALREADY_EXISTS);
  child.Kill();
  ASSERT_EQ(Open(path, 1, ACCESS_READ, &io), errOK) << "left by a process that is gone";
  EXPECT_EQ(ReadAll(io), "part");
  ObjClose(io);
}

// fcntl as a file system answers that takes locks and keeps none.
int LocksThatHoldNothing(int, int cmd, struct flock* lock) {
  // An unlocked answer to the query means that no conflicting lock exists, while the 0 below
  // claims that locks are granted. Together they imitate a file system that accepts locks and
  // forgets them.
  if (cmd == F_OFD_GETLK) lock->l_type = F_UNLCK;
  return 0;
}

TEST_F(NativeIoTest, AFileSystemWithoutLocksIsRefused) {
  Spit(Path("f"), "data");
  // Checks first that locks do work in this folder; otherwise the refusals below would prove
  // nothing about the injected faults.
  ASSERT_EQ(platform::CheckFileLocks(tmp()), static_cast<DWORD>(ERROR_SUCCESS));
  // A file system that refuses the locks: an open with data access is refused, one for
  // metadata alone is not, and nothing is left open.
  for (tDWORD access : {tDWORD{ACCESS_READ}, tDWORD{ACCESS_READ_WRITE}}) {
    // The fault strikes one call and is then used up, so it is set again for each open.
    kernel().InjectFault("sys:fcntl_lock", 1, ENOLCK);
    hOBJECT io = nullptr;
    EXPECT_EQ(Open(Path("f"), 1, access, &io), ERR_NOT_SUPPORTED);
  }
  kernel().InjectFault("sys:fcntl_lock", 1, ENOLCK);
  hOBJECT io = nullptr;
  EXPECT_EQ(OpenContainer(Path("new.zrq"), &io), ERR_NOT_SUPPORTED);
  EXPECT_FALSE(Exists(Path("new.zrq"))) << "a container that could not be locked gets no name";
  kernel().InjectFault("sys:fcntl_lock", 1, ENOLCK);
  EXPECT_EQ(platform::CheckFileLocks(tmp()), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // An open for metadata needs no lock, so a file system without locks does not stand in its way.
  ASSERT_EQ(Open(Path("f"), 1, 0, &io), errOK);
  ObjClose(io);

  // One that takes them and keeps nothing is found by the check.
  auto real = platform::syscalls().fcntl_lock;
  platform::syscalls().fcntl_lock = LocksThatHoldNothing;
  DWORD silent = platform::CheckFileLocks(tmp());
  // Put back before the result is checked, as later opens go through the same table.
  platform::syscalls().fcntl_lock = real;
  EXPECT_EQ(silent, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(Slurp(Path("f")), "data");
}

TEST_F(NativeIoTest, MoreAccessReopensOnlyTheSameFile) {
  Spit(Path("r"), "original");
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("r"), 1, ACCESS_READ, &io), errOK);
  // The open IO still refers to the renamed file, while its path now leads to a new one with a
  // different inode. The reopen compares device and inode and refuses.
  ASSERT_EQ(::rename(Path("r").c_str(), Path("r.moved").c_str()), 0);
  Spit(Path("r"), "impostor");
  EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ_WRITE), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(PropGetDword(io, PROP_ACCESS_MODE), ACCESS_READ);
  // The failed change must leave the first open file in place: it reads the original, and the
  // impostor is not written.
  EXPECT_EQ(ReadAll(io), "original");
  ObjClose(io);
  EXPECT_EQ(Slurp(Path("r")), "impostor");
}

// ---- Notifications ----

TEST_F(NativeIoTest, WritesAndSizeChangesNotifySubscribers) {
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("n"), 7, ACCESS_READ_WRITE, &io), errOK);
  std::vector<tDWORD> ids;
  // The handler checks that a notification carries its sender and nothing else, and collects the
  // message ids in the order they arrive.
  uint64_t sub = kernel().Subscribe(msgcls_IO_NOTIFY, io, [&](const Message& m) {
    EXPECT_EQ(m.sender, io);
    EXPECT_EQ(m.ctx, nullptr);
    EXPECT_EQ(m.buffer, nullptr);
    EXPECT_EQ(m.size, 0u);
    ids.push_back(m.msg_id);
    return ERR_FAILED;  // a failing answer does not fail the write
  });
  ASSERT_NE(sub, 0u);
  struct Step {
    const char* what;
    tERROR result;
    std::vector<tDWORD> seen;
  };
  // The operation under test is written as the second argument, so it has run, and its
  // notifications are in ids, before the body compares them. The list is then emptied for the next
  // step.
  auto check = [&](const Step& s, tERROR got) {
    EXPECT_EQ(got, s.result) << s.what;
    EXPECT_EQ(ids, s.seen) << s.what;
    ids.clear();
  };
  // A write that makes the file longer sends two messages, first that data was written and then
  // that the size changed. A write inside the 3 bytes sends the first alone.
  check({"growing write", errOK, {msg_IO_NOTIFY_WRITTEN, msg_IO_NOTIFY_SIZE}},
        IoSeekWrite(io, nullptr, 0, "abc", 3));
  check({"overwrite", errOK, {msg_IO_NOTIFY_WRITTEN}}, IoSeekWrite(io, nullptr, 1, "B", 1));
  check({"empty write", errOK, {}}, IoSeekWrite(io, nullptr, 1, "", 0));
  check({"same size", errOK, {}}, IoSetSize(io, 3));
  check({"new size", errOK, {msg_IO_NOTIFY_SIZE}}, IoSetSize(io, 10));
  ASSERT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ), errOK);
  check({"refused write", ERR_ACCESS_DENIED, {}}, IoSeekWrite(io, nullptr, 0, "x", 1));
  // The handler refers to locals of this test, so it is removed while they are still there and
  // before the close.
  kernel().Unsubscribe(sub);
  ObjClose(io);
}

// ---- Faults ----

TEST_F(NativeIoTest, InjectedSystemCallFaultsReachTheCaller) {
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("f"), 7, ACCESS_READ_WRITE, &io), errOK);
  kernel().InjectFault("sys:pwrite", 1, ENOSPC);
  EXPECT_EQ(IoSeekWrite(io, nullptr, 0, "abc", 3), errOK) << "held back";
  EXPECT_EQ(IoFlush(io), ERR_STORAGE_FULL) << "the held-back write fails here";
  EXPECT_EQ(PropGetDword(io, PROP_NATIVE_ERROR), ERROR_DISK_FULL);
  EXPECT_EQ(IoFlush(io), errOK) << "only the first pwrite fails, and the bytes were kept for it";
  kernel().InjectFault("sys:fdatasync", 1, EIO);
  EXPECT_EQ(IoFlush(io), ERR_FAILED);
  EXPECT_EQ(PropGetDword(io, PROP_NATIVE_ERROR), ERROR_IO_DEVICE);
  // This name stands for a call of the IO interface and not for a system call, so the fault is an
  // error code of the kernel, which reaches the caller unchanged.
  kernel().InjectFault("SeekRead", 1, ERR_NOT_READY);
  char c;
  EXPECT_EQ(IoSeekRead(io, nullptr, 0, &c, 1), ERR_NOT_READY);
  ObjClose(io);
  kernel().InjectFault("sys:open", 1, EACCES);
  EXPECT_EQ(Open(Path("f"), 1, ACCESS_READ, &io), ERR_ACCESS_DENIED);
  EXPECT_EQ(Slurp(Path("f")), "abc");
}

// ---- Held-back writes and read-ahead ----

// Bytes that differ from one 4 KiB piece to the next, so that a piece out of place shows.
std::string Pattern(size_t n) {
  std::string data(n, '\0');
  // 4096 is a multiple of 256, so i * 131 alone would repeat exactly in each piece. The second
  // term adds one per piece: byte 0 is 0 and byte 4096 is 1.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return data;
}

constexpr size_t kPiece = 4096;
// The amount a sequential writer can hold back. The tests derive their sizes and expected call
// counts from it, so they follow when the buffer size changes.
constexpr size_t kHeld = native::BufferedData::kWriteBehind;

TEST_F(NativeIoTest, SequentialPiecesReachTheFileInLargeWritesWithTheSizeKept) {
  const std::string data = Pattern(3 * kHeld + 100);
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("big"), 2, ACCESS_READ_WRITE, &io), errOK);
  kernel().ClearFaults();  // counts calls from here
  for (size_t off = 0; off < data.size(); off += kPiece) {
    tDWORD n = static_cast<tDWORD>(std::min(kPiece, data.size() - off)), written = 0;
    ASSERT_EQ(IoSeekWrite(io, &written, off, data.data() + off, n), errOK);
    ASSERT_EQ(written, n);
    tQWORD size = 0;
    ASSERT_EQ(IoGetSize(io, &size), errOK);
    ASSERT_EQ(size, off + n) << "the size counts what is held back";
  }
  EXPECT_EQ(PropGetQword(io, PROP_SIZE_Q), data.size());
  // Three full buffers have gone out by now. The last 100 bytes are still held, and the division
  // drops them: (3 * kHeld + 100) / kHeld is 3.
  EXPECT_EQ(kernel().CallCount("sys:pwrite"), data.size() / kHeld) << "one write per full buffer";
  EXPECT_LE(kernel().CallCount("sys:fstat"), 1u)
      << "the size is kept, not asked of the file per piece";
  // Read back in the copy's 16 KiB pieces: what is held goes out first, then reads go ahead.
  std::string back;
  std::string piece(16384, '\0');
  // got starts at 1 just to enter the loop, which ends with the first read that delivers nothing.
  // The short read before it comes with WARN_EOF and still counts.
  for (tDWORD got = 1; got != 0;) {
    got = 0;
    tERROR e = IoSeekRead(io, &got, back.size(), piece.data(), static_cast<tDWORD>(piece.size()));
    ASSERT_TRUE(e == errOK || e == WARN_EOF) << e;
    back.append(piece, 0, got);
  }
  // Compared inside EXPECT_TRUE so that a failure prints the two lengths and not the whole
  // content.
  EXPECT_TRUE(back == data) << "read back " << back.size() << " bytes of " << data.size();
  // The first read alone, one per read-ahead buffer, and the two that find the end.
  EXPECT_LE(kernel().CallCount("sys:pread"), data.size() / native::BufferedData::kReadAhead + 4);
  EXPECT_EQ(IoFlush(io), errOK);
  ObjClose(io);
  EXPECT_TRUE(Slurp(Path("big")) == data);
}

TEST_F(NativeIoTest, ANewFileIsKnownEmptyAndAHeaderGoesOutWithTheDataBehindIt) {
  // A container's first steps on its new file: read the header (there is none), write the
  // records behind it, then the header in front, then flush.
  const std::string body = Pattern(5000), header = Pattern(64).replace(0, 4, "HEAD");
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("new"), 2, ACCESS_READ_WRITE, &io), errOK);
  kernel().ClearFaults();  // counts calls from here
  char got[64];
  tDWORD n = 1;
  EXPECT_EQ(IoSeekRead(io, &n, 0, got, sizeof(got)), WARN_EOF);
  EXPECT_EQ(n, 0u);
  tDWORD written = 0;
  // The body starts at 64, exactly where the 64 byte header will end, so the two can be joined in
  // one buffer. The size is 5064 once both are written.
  ASSERT_EQ(IoSeekWrite(io, &written, 64, body.data(), static_cast<tDWORD>(body.size())), errOK);
  ASSERT_EQ(IoSeekWrite(io, &written, 0, header.data(), static_cast<tDWORD>(header.size())), errOK);
  EXPECT_EQ(PropGetQword(io, PROP_SIZE_Q), 64 + body.size());
  EXPECT_EQ(kernel().CallCount("sys:pread") + kernel().CallCount("sys:fstat"), 0u)
      << "the size of a file just made is known";
  // A header that would leave a gap before the held bytes goes on its own.
  hOBJECT gap = nullptr;
  ASSERT_EQ(Open(Path("gap"), 2, ACCESS_READ_WRITE, &gap), errOK);
  // Here the body starts at 100, so the header leaves 36 bytes between them that were not written.
  // They must read as zeros in the end, as the last check shows.
  ASSERT_EQ(IoSeekWrite(gap, &written, 100, body.data(), static_cast<tDWORD>(body.size())), errOK);
  ASSERT_EQ(IoSeekWrite(gap, &written, 0, header.data(), static_cast<tDWORD>(header.size())),
            errOK);
  // Clears the counts after the second IO's writes, so that the flush of the first is counted
  // alone.
  kernel().ClearFaults();
  ASSERT_EQ(IoFlush(io), errOK);
  EXPECT_EQ(kernel().CallCount("sys:pwrite"), 1u) << "header and body in one write";
  ObjClose(io);
  EXPECT_TRUE(Slurp(Path("new")) == header + body);
  ObjClose(gap);
  EXPECT_TRUE(Slurp(Path("gap")) == header + std::string(36, '\0') + body);
}

TEST_F(NativeIoTest, ReadsAheadSeeTheIOsOwnWritesAndSizeChanges) {
  // The expected content, kept in step with the file: a step changes both, and the read that
  // follows must agree with this copy.
  std::string expect = Pattern(1 << 20);
  Spit(Path("r"), expect);
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("r"), 1, ACCESS_READ_WRITE, &io), errOK);
  auto read = [&](uint64_t pos, size_t n) {
    std::string got(n, '\0');
    tDWORD count = 0;
    tERROR e = IoSeekRead(io, &count, pos, got.data(), static_cast<tDWORD>(n));
    got.resize(count);
    return HV_FAILED(e) ? std::string("<error>") : got;
  };
  // change acts on the file and on expect; then n bytes at pos are read and compared, so a stale
  // read-ahead buffer shows in the step that made it stale.
  struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t pos;
    size_t n;
  };
  const Step steps[] = {
      {"first read", [] {}, 0, 16384},
      {"sequential: read ahead", [] {}, 16384, 16384},
      {"write inside what was read ahead",
       [&] {
         // 20000 lies in the 16384 bytes from 16384 on that the previous step has just read, and
         // the same range is read again. Serving it from the old buffer would miss "NEW".
         ASSERT_EQ(IoSeekWrite(io, nullptr, 20000, "NEW", 3), errOK);
         expect.replace(20000, 3, "NEW");
       },
       16384, 16384},
      {"write held back, then read there",
       [&] {
         // The write may still be in memory when the range from 32768 is read, so the read has to
         // take it into account.
         ASSERT_EQ(IoSeekWrite(io, nullptr, 40000, "HELD", 4), errOK);
         expect.replace(40000, 4, "HELD");
       },
       32768, 16384},
      {"cut inside what was read ahead",
       [&] {
         // The cut leaves 848 bytes after 49152, so a read of 4096 there must stop short although
         // more may have been read ahead before.
         ASSERT_EQ(IoSetSize(io, 50000), errOK);
         expect.resize(50000);
       },
       49152, 4096},
      {"grow by a write past the end",
       [&] {
         // Leaves bytes 50000 to 50009 unwritten. The read from 49152 must give 862 bytes with 10
         // zeros before "tail", and not the old bytes from before the cut.
         ASSERT_EQ(IoSeekWrite(io, nullptr, 50010, "tail", 4), errOK);
         expect.resize(50010, '\0');
         expect += "tail";
       },
       49152, 16384},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // substr throws for a position past the end, so that case is answered with an empty string
    // first.
    std::string want = step.pos >= expect.size() ? "" : expect.substr(step.pos, step.n);
    EXPECT_TRUE(read(step.pos, step.n) == want);
    tQWORD size = 0;
    ASSERT_EQ(IoGetSize(io, &size), errOK);
    EXPECT_EQ(size, expect.size());
  }
  ObjClose(io);
  EXPECT_TRUE(Slurp(Path("r")) == expect);
}

TEST_F(NativeIoTest, AReaderReadsAheadFromItsFirstReadAndStopsAtTheEnd) {
  constexpr size_t kAhead = native::BufferedData::kReadAhead;
  // A small file: its header and a record further on come from one system call.
  Spit(Path("small"), Pattern(1851));
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("small"), 1, ACCESS_READ, &io), errOK);
  kernel().ClearFaults();  // counts calls from here
  char head[64], rec[450];
  tDWORD got = 0;
  ASSERT_EQ(IoSeekRead(io, &got, 0, head, sizeof(head)), errOK);
  ASSERT_EQ(got, sizeof(head));
  // 1401 and 450 make 1851, so this read ends exactly at the end of the file. It is satisfied in
  // full and gives errOK, not WARN_EOF.
  ASSERT_EQ(IoSeekRead(io, &got, 1401, rec, sizeof(rec)), errOK);
  ASSERT_EQ(got, sizeof(rec));
  const std::string small = Pattern(1851);
  EXPECT_EQ(std::string(head, sizeof(head)), small.substr(0, 64));
  EXPECT_EQ(std::string(rec, sizeof(rec)), small.substr(1401));
  EXPECT_EQ(kernel().CallCount("sys:pread"), 1u);
  ObjClose(io);

  // A file of several buffers, read at scattered places, across buffer ends and past the end.
  const std::string data = Pattern(2 * kAhead + 1000);
  Spit(Path("large"), data);
  ASSERT_EQ(Open(Path("large"), 1, ACCESS_READ, &io), errOK);
  struct Step {
    uint64_t pos;
    size_t n;
  };
  // The second step takes 20 bytes before a buffer end and 80 behind it, the third crosses the
  // next end and gets 1005 of its 5000 bytes, and the fifth gets the last 100. Reads at the end
  // and past it give nothing, and the jumps back must not be served from a wrong buffer.
  const Step steps[] = {{10, 64},
                        {kAhead - 20, 100},
                        {2 * kAhead - 5, 5000},
                        {3, 16384},
                        {2 * kAhead + 900, 4096},
                        {data.size(), 16},
                        {data.size() + 7, 1},
                        {kAhead, 16384}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.pos);
    std::string back(step.n, '\0');
    tDWORD count = 0;
    tERROR e = IoSeekRead(io, &count, step.pos, back.data(), static_cast<tDWORD>(step.n));
    ASSERT_TRUE(e == errOK || e == WARN_EOF) << e;
    back.resize(count);
    const std::string want = step.pos >= data.size() ? "" : data.substr(step.pos, step.n);
    EXPECT_TRUE(back == want) << "read " << back.size() << " bytes, want " << want.size();
  }
  ObjClose(io);
}

// How many bytes of the file at path are in the page cache.
uint64_t CachedBytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The highest value on failure makes the upper bound checks of the callers fail, where 0 would
  // pass as a file that has left the cache.
  if (fd < 0) return UINT64_MAX;
  struct stat st;
  uint64_t cached = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const size_t len = static_cast<size_t>(st.st_size);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    // mincore fills one byte per page, so a part of a page at the end needs a byte too: with 4096
    // byte pages, 5000 bytes take two.
    std::vector<unsigned char> vec((len + page - 1) / page);
    // The mapping is not read through, so asking brings no page into the cache and does not change
    // the answer.
    if (map != MAP_FAILED && ::mincore(map, len, vec.data()) == 0) {
      // Only the lowest bit says whether the page is in memory. Whole pages are counted, so the
      // result can exceed the file's size by less than a page.
      for (unsigned char v : vec) cached += (v & 1) ? page : 0;
    }
    if (map != MAP_FAILED) ::munmap(map, len);
  }
  ::close(fd);
  return cached;
}

// Writes data durably and drops it from the page cache.
void SpitUncached(const std::string& path, const std::string& data) {
  Spit(path, data);
  // The data is synced before the cache is told to let go, because pages not yet written to the
  // disk are not dropped. A length of 0 means up to the end of the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

TEST_F(NativeIoTest, LargeFilesPassThroughThePageCacheWithoutStayingInIt) {
  constexpr size_t kSize = 3 * native::BufferedData::kSpareFrom + 12345;
  constexpr uint64_t kLeft = 2 * native::BufferedData::kSpareChunk;  // what may stay
  const std::string data = Pattern(kSize);
  SpitUncached(Path("cold"), data);
  // A file system such as tmpfs has no other place for the data, so its pages cannot be dropped
  // and the bounds below would mean nothing.
  if (CachedBytes(Path("cold")) != 0) GTEST_SKIP() << "this file system keeps files in memory";

  // Read as a restore reads a container: the header, the records at the end, then the data
  // in pieces of every kind (small ones read ahead, large ones straight). What it brought
  // in goes, bar about the first MiB, and what it read is right.
  for (size_t piece : {size_t{16384}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    // The round before has read this file, so it is put back to a cold state for the next piece
    // size.
    SpitUncached(Path("cold"), data);
    hOBJECT io = nullptr;
    ASSERT_EQ(Open(Path("cold"), 1, ACCESS_READ, &io), errOK);
    std::string back(kSize, '\0');
    tDWORD got = 0;
    ASSERT_EQ(IoSeekRead(io, &got, 0, back.data(), 64), errOK);
    // Reads the tail before the middle, so the reads start out of order and the dropping of pages
    // has to cope with a jump to the end and back.
    ASSERT_EQ(IoSeekRead(io, &got, kSize - 500, back.data() + kSize - 500, 500), errOK);
    for (size_t at = 64; at < kSize; at += got) {
      tERROR e = IoSeekRead(io, &got, at, back.data() + at,
                            static_cast<tDWORD>(std::min(piece, kSize - at)));
      ASSERT_TRUE(e == errOK || e == WARN_EOF) << e;
      // A read without progress would repeat this loop for ever, so it ends the test instead.
      ASSERT_NE(got, 0u);
    }
    EXPECT_TRUE(back == data);
    EXPECT_LE(CachedBytes(Path("cold")), kSize / 2);  // dropped behind the reads already
    ObjClose(io);
    EXPECT_LE(CachedBytes(Path("cold")), kLeft);
  }

  // A file that was cached before stays cached.
  Spit(Path("warm"), data);
  ASSERT_EQ(Slurp(Path("warm")).size(), kSize);
  const uint64_t warm = CachedBytes(Path("warm"));
  // Makes sure that reading the file really left it in the cache; otherwise the comparison after
  // the close would prove nothing.
  ASSERT_GE(warm, kSize - kLeft);
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("warm"), 1, ACCESS_READ, &io), errOK);
  std::string back(kSize, '\0');
  tDWORD got = 0;
  ASSERT_EQ(IoSeekRead(io, &got, 0, back.data(), static_cast<tDWORD>(kSize)), errOK);
  ObjClose(io);
  EXPECT_GE(CachedBytes(Path("warm")), warm);

  // A large new file, made durable by Flush, and one put in place by a replacing close
  // (which makes it durable itself), leave the cache; a small one stays (the cache is
  // cheaper for it).
  struct Case {
    const char* name;
    tDWORD mode;
    size_t size;
    bool flush;
    bool stays;
  };
  // The first and third rows use mode 3, which makes the file at its own name and leaves the
  // syncing to the flush. The second uses mode 7 without a flush, so the replacing close has to
  // sync the data before it can drop it.
  const Case cases[] = {{"flushed", 3, kSize, true, false},
                        {"replaced", 7, kSize, false, false},
                        {"small", 3, native::BufferedData::kSpareFrom / 2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Open(Path(c.name), c.mode, ACCESS_WRITE, &io), errOK);
    for (size_t at = 0; at < c.size; at += 65536) {
      const size_t n = std::min<size_t>(65536, c.size - at);
      ASSERT_EQ(IoSeekWrite(io, nullptr, at, data.data() + at, static_cast<tDWORD>(n)), errOK);
    }
    if (c.flush) {
      ASSERT_EQ(IoFlush(io), errOK);
    }
    ASSERT_EQ(ObjClose(io), errOK);
    if (c.stays) {
      EXPECT_GE(CachedBytes(Path(c.name)), c.size - kLeft);
    } else {
      EXPECT_LE(CachedBytes(Path(c.name)), kLeft);
    }
    EXPECT_TRUE(Slurp(Path(c.name)) == data.substr(0, c.size));
  }
}

TEST_F(NativeIoTest, AFaultInAnyCoalescedWriteReachesTheCallerAndTheBytesStayHeld) {
  const std::string data = Pattern(3 * kHeld + 5000);
  // Writes the data in 4 KiB pieces and repeats a piece that was refused, counting the failures.
  // It expects a refused piece not to be held, so writing it once more is right and doubles
  // nothing.
  auto write_all = [&](hOBJECT io, int* failures) {
    for (size_t off = 0; off < data.size(); off += kPiece) {
      tDWORD n = static_cast<tDWORD>(std::min(kPiece, data.size() - off));
      tERROR e = IoSeekWrite(io, nullptr, off, data.data() + off, n);
      if (e == errOK) continue;
      ++*failures;
      EXPECT_EQ(e, ERR_STORAGE_FULL) << "at " << off;
      EXPECT_EQ(PropGetDword(io, PROP_NATIVE_ERROR), ERROR_DISK_FULL);
      ASSERT_EQ(IoSeekWrite(io, nullptr, off, data.data() + off, n), errOK)
          << "the refused piece was not taken";
    }
    // The rest that fills no buffer goes out here, so the last write of the series fails at the
    // flush and is tried again by a second flush.
    tERROR e = IoFlush(io);
    if (e != errOK) {
      ++*failures;
      EXPECT_EQ(e, ERR_STORAGE_FULL) << "at the flush";
      EXPECT_EQ(IoFlush(io), errOK) << "the held bytes are written by the next flush";
    }
  };
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("clean"), 2, ACCESS_READ_WRITE, &io), errOK);
  kernel().ClearFaults();
  int failures = 0;
  write_all(io, &failures);
  // The run without faults shows how many writes the data takes. The loop below then makes each of
  // them fail in turn, so neither the buffer writes nor the final one is left out.
  const uint64_t writes = kernel().CallCount("sys:pwrite");
  ObjClose(io);
  ASSERT_EQ(failures, 0);
  ASSERT_GT(writes, 1u);
  for (uint64_t k = 1; k <= writes; ++k) {
    SCOPED_TRACE("pwrite " + std::to_string(k) + " of " + std::to_string(writes));
    const std::string path = Path("k" + std::to_string(k));
    ASSERT_EQ(Open(path, 2, ACCESS_READ_WRITE, &io), errOK);
    kernel().InjectFault("sys:pwrite", k, ENOSPC);
    failures = 0;
    write_all(io, &failures);
    EXPECT_EQ(failures, 1) << "exactly the failed write is reported, once";
    EXPECT_EQ(ObjClose(io), errOK);
    EXPECT_TRUE(Slurp(path) == data) << "nothing was lost";
  }
}

TEST_F(NativeIoTest, CloseReportsHeldBackBytesItCouldNotWrite) {
  Spit(Path("old"), "precious");
  struct Case {
    const char* what;
    std::string path;
    tDWORD mode;
    bool delete_on_close;
    tERROR closed;
  };
  // The three rows part at the close: the new file and the replacement must write their bytes and
  // report the failure, while a file that is about to be removed skips the write and so cannot
  // fail on it.
  const Case cases[] = {
      {"a new file", Path("new"), 2, false, ERR_STORAGE_FULL},
      {"a replacement: the old file stays", Path("old"), 7, false, ERR_STORAGE_FULL},
      {"removed at close: nothing to write", Path("gone"), 2, true, errOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJECT io = nullptr;
    ASSERT_EQ(Open(c.path, c.mode, ACCESS_READ_WRITE, &io), errOK);
    // Five bytes are far too few to fill the buffer, so the first pwrite happens at the close,
    // where the fault is waiting.
    ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "fresh", 5), errOK);
    if (c.delete_on_close) {
      ASSERT_EQ(PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
    }
    kernel().InjectFault("sys:pwrite", 1, ENOSPC);
    EXPECT_EQ(ObjClose(io), c.closed);
    EXPECT_EQ(kernel().CallCount("sys:pwrite"), c.delete_on_close ? 0u : 1u);
  }
  EXPECT_EQ(Slurp(Path("old")), "precious");
  EXPECT_FALSE(Exists(Path("gone")));
  // A close that failed must also have removed the version it was building, under its temporary
  // name.
  for (const auto& e : std::filesystem::directory_iterator(tmp())) {
    EXPECT_EQ(e.path().filename().string().find(".hvcopy-"), std::string::npos) << e.path();
  }
}

TEST_F(NativeIoTest, ANewFileWhoseFolderEntryCannotBeMadeDurableGoesAgain) {
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(Path("n"), 2, ACCESS_READ_WRITE, &io), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "data", 4), errOK);
  kernel().InjectFault("sys:open", 1, EIO);  // the folder's, to sync it after the rename
  // The rename has already succeeded at this point. Because the name was free before,
  // CommitReplacement removes the file again and returns the sync's error; with an old file in
  // place it would have reported success.
  EXPECT_EQ(ObjClose(io), ERR_FAILED);
  EXPECT_FALSE(Exists(Path("n"))) << "a crash could have taken it away: it is not reported";
  for (const auto& e : std::filesystem::directory_iterator(tmp())) ADD_FAILURE() << e.path();
}

TEST_F(NativeIoTest, HeldBackWritesGoOutBeforeTimesAndAccessChange) {
  hOBJECT io = nullptr;
  // Mode 3 makes the file at its own name, so Slurp can read it while the IO is open. With mode 2
  // or 7 the bytes would be under a temporary name until the close.
  ASSERT_EQ(Open(Path("t"), 3, ACCESS_READ_WRITE, &io), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "data", 4), errOK);
  const tQWORD write_time = 133000000001234567ull;
  // A write that reached the file after this would set the modification time anew, so the held
  // bytes have to go out first.
  ASSERT_EQ(PropSet(io, nullptr, PROP_LAST_WRITE_TIME, &write_time, 8), errOK);
  EXPECT_EQ(Slurp(Path("t")), "data") << "written before the time was set";
  ASSERT_EQ(IoSeekWrite(io, nullptr, 4, "more", 4), errOK);
  ASSERT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ), errOK);
  EXPECT_EQ(Slurp(Path("t")), "datamore") << "written before the access changed";
  EXPECT_EQ(ReadAll(io), "datamore");
  // Write access was granted at the open and narrowing did not give it back, so this widening
  // needs no reopen. The write at 8 then makes the size 9 while it is still held.
  ASSERT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 8, "!", 1), errOK);
  EXPECT_EQ(PropGetQword(io, PROP_SIZE_Q), 9u);
  // Set once more with "!" still held back, so the time found after the close proves that the
  // close wrote nothing later.
  ASSERT_EQ(PropSet(io, nullptr, PROP_LAST_WRITE_TIME, &write_time, 8), errOK);
  ObjClose(io);
  EXPECT_EQ(Slurp(Path("t")), "datamore!");
  struct stat st;
  ASSERT_EQ(::stat(Path("t").c_str(), &st), 0);
  uint64_t since = write_time - kUnixEpochFiletime;
  EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_sec), since / 10000000)
      << "no write came after the time";
}

// ---- Streams, under both stream stores ----

// A stand-in of the module's stream enumerator: only its interface and plug-in id count.
class StreamPathTest : public NativeIoTest, public ::testing::WithParamInterface<StreamStore> {
 protected:
  // Takes the base fixture's options and changes the stream store alone, so the same tests run
  // against both stores.
  Options KernelOptions() override {
    Options o = NativeIoTest::KernelOptions();
    o.streams = GetParam();
    return o;
  }
  void SetUp() override {
    NativeIoTest::SetUp();
    // The interface has to be registered before the object below can be created with that plug-in
    // id, which is what the open looks for in its parent.
    ASSERT_EQ(hv::testing::RegisterTestInterface(root(), IID_OBJPTR, PID_NTFS_STREAM_ENUM, nullptr,
                                                 nullptr, 0, 0),
              errOK);
    ASSERT_EQ(ObjCreateQuick(root(), &enumerator_, IID_OBJPTR, PID_NTFS_STREAM_ENUM, 0), errOK);
  }
  void TearDown() override {
    // Closed before the base class tears down, since the object was made under the fixture's root.
    // It is null when SetUp stopped early.
    if (enumerator_ != nullptr) ObjClose(enumerator_);
    NativeIoTest::TearDown();
  }
  // The stored bytes of stream `name` of file, as the store keeps them.
  std::string Stored(const std::string& file, const std::string& name) {
    // Reads past the IO, straight from where the store puts the bytes. Stream s of f.txt is the
    // attribute user.DosStream.s:$DATA in the one store and the file .f.txt.streams/s beside it in
    // the other.
    if (GetParam() == StreamStore::kXattr) return Xattr(file, "user.DosStream." + name + ":$DATA");
    std::string at = tmp() + "/." + file.substr(file.rfind('/') + 1) + ".streams/" + name;
    return Exists(at) ? Slurp(at) : std::string("<none>");
  }
  std::string Marked(const std::string& data) {
    // The attribute store keeps one zero byte behind the value, so "named" is stored as 6 bytes.
    // The depot stores the bytes as they are.
    return GetParam() == StreamStore::kXattr ? data + std::string(1, '\0') : data;
  }
  hOBJECT enumerator_ = nullptr;
};

TEST_P(StreamPathTest, ANameUnderAStreamEnumeratorIsAStreamPath) {
  std::string file = Path("f.txt");
  Spit(file, "main");
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(file + ":Zone.Identifier", 7, ACCESS_READ_WRITE, &io, enumerator_), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "[ZoneTransfer]", 14), errOK);
  EXPECT_EQ(Stored(file, "Zone.Identifier"), Marked("[ZoneTransfer]")) << "written through at once";
  EXPECT_EQ(Text(io, PROP_FULL_NAME), file + ":Zone.Identifier");
  ObjClose(io);
  EXPECT_EQ(Slurp(file), "main");

  ASSERT_EQ(Open(file + ":Zone.Identifier", 1, ACCESS_READ, &io, enumerator_), errOK);
  EXPECT_EQ(ReadAll(io), "[ZoneTransfer]");
  ObjClose(io);
  // The same name outside the enumerator is a file of its own.
  ASSERT_EQ(Open(file + ":Zone.Identifier", 7, ACCESS_WRITE, &io), errOK);
  ObjClose(io);
  EXPECT_TRUE(Exists(file + ":Zone.Identifier"));
  // Delete on close removes the stream alone.
  ASSERT_EQ(Open(file + ":Zone.Identifier", 1, ACCESS_READ, &io, enumerator_), errOK);
  // Read access is enough here, as the removal at the close does not go through the IO's data
  // access.
  ASSERT_EQ(PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
  ObjClose(io);
  EXPECT_EQ(Stored(file, "Zone.Identifier"), "<none>");
  EXPECT_EQ(Slurp(file), "main");
}

TEST_P(StreamPathTest, TheStreamIsWhatFollowsTheLastColonAlsoWhileTheFileIsReplaced) {
  // The file's own name has a colon. In "c:d.txt:s" the last one separates the stream s; a split
  // at the first would reach the neighbour c with a stream "d.txt:s", which the checks at the end
  // exclude.
  std::string file = Path("c:d.txt");
  Spit(file, "old");
  Spit(Path("c"), "neighbour");
  hOBJECT main = nullptr, stream = nullptr;
  // Keeps a replacement of the file in progress, so a stream opened on the file's name is led to
  // the new version being built.
  ASSERT_EQ(Open(file, 0x67, ACCESS_READ_WRITE, &main), errOK);
  ASSERT_EQ(IoSeekWrite(main, nullptr, 0, "new", 3), errOK);
  // Opened for reading, then for writing too: the reopen reaches the same stream.
  ASSERT_EQ(Open(file + ":s", 7, ACCESS_READ, &stream, enumerator_), errOK);
  // Widening opens again with the file and stream names kept apart from the first open. Joining
  // and splitting them anew could reach something else.
  ASSERT_EQ(PropSetDword(stream, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
  ASSERT_EQ(IoSeekWrite(stream, nullptr, 0, "named", 5), errOK);
  ObjClose(stream);
  EXPECT_EQ(Stored(file, "s"), "<none>") << "a stream of the new version until it is in place";
  ObjClose(main);
  EXPECT_EQ(Slurp(file), "new");
  EXPECT_EQ(Stored(file, "s"), Marked("named"));
  EXPECT_EQ(Stored(Path("c"), "d.txt:s"), "<none>");
  EXPECT_EQ(Slurp(Path("c")), "neighbour");
  // A colon with nothing behind it names no stream.
  EXPECT_EQ(Open(file + ":", 1, ACCESS_READ, &stream, enumerator_), ERR_BAD_PROPERTY_VALUE);
}

TEST_P(StreamPathTest, AParentThatCannotBeLookedAtFailsTheOpenInsteadOfMakingAFile) {
  std::string file = Path("f.txt");
  Spit(file, "main");
  for (const char* op : {"ObjGetParent", "ObjCheck"}) {
    SCOPED_TRACE(op);
    // An answer that the parent is no enumerator means a plain file, but a failure to find out
    // must not be taken for that answer: it would make a file called "f.txt:notes".
    kernel().InjectFault(op, 1, ERR_FAILED);
    hOBJECT io = nullptr;
    EXPECT_NE(Open(file + ":notes", 7, ACCESS_WRITE, &io, enumerator_), errOK);
    EXPECT_FALSE(Exists(file + ":notes")) << "no file named after the stream";
    EXPECT_EQ(Stored(file, "notes"), "<none>");
  }
  EXPECT_EQ(Slurp(file), "main");
}

TEST_P(StreamPathTest, AStreamOpensBesideItsFileStillOpenForWriting) {
  std::string file = Path("restored");
  hOBJECT main = nullptr, stream = nullptr;
  ASSERT_EQ(Open(file, 0x67, ACCESS_READ_WRITE, &main), errOK);
  // The main file is held by a writer and does not exist at its name yet. The stream takes no role
  // in the share table and goes to the version being built, whose rename brings it along.
  ASSERT_EQ(Open(file + ":s", 7, ACCESS_WRITE, &stream, enumerator_), errOK)
      << "streams take no share";
  ASSERT_EQ(IoSeekWrite(stream, nullptr, 0, "named", 5), errOK);
  ObjClose(stream);
  ObjClose(main);
  EXPECT_EQ(Stored(file, "s"), Marked("named"));
}

TEST_P(StreamPathTest, AStreamIsWrittenOnlyWhereItsFileReallyIs) {
  std::string file = Path("real"), link = Path("link");
  Spit(file, "f");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(file + ":s", 7, ACCESS_WRITE, &io, enumerator_), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "kept", 4), errOK);
  ObjClose(io);
  // Both stores refuse to write through the link, though they differ below in what a reader finds.
  EXPECT_EQ(Open(link + ":s", 7, ACCESS_WRITE, &io, enumerator_), ERR_ACCESS_DENIED);
  if (GetParam() == StreamStore::kXattr) {
    // The streams live in the file itself, so the link reaches them, for reading only.
    EXPECT_EQ(Open(link + ":s", 1, ACCESS_READ_WRITE, &io, enumerator_), ERR_ACCESS_DENIED);
    ASSERT_EQ(Open(link + ":s", 1, ACCESS_READ, &io, enumerator_), errOK);
    EXPECT_EQ(ReadAll(io), "kept");
    ObjClose(io);
  } else {
    // A depot keeps streams by the file's name: the link's name has none.
    EXPECT_EQ(Open(link + ":s", 1, ACCESS_READ, &io, enumerator_), ERR_OBJECT_NOT_FOUND);
  }
  EXPECT_EQ(Stored(file, "s"), Marked("kept"));
}

TEST_P(StreamPathTest, AStreamTheStoreCannotKeepFailsAndKeepsItsValue) {
  std::string file = Path("limited");
  Spit(file, "");
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(file + ":s", 7, ACCESS_READ_WRITE, &io, enumerator_), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "old", 3), errOK);
  // More than the 65536 bytes Linux allows for an attribute value, so the attribute store cannot
  // take it on whatever file system the test runs.
  std::string big(70000, 'x');
  tERROR e = IoSeekWrite(io, nullptr, 0, big.data(), static_cast<tDWORD>(big.size()));
  if (GetParam() == StreamStore::kDepot) {
    EXPECT_EQ(e, errOK) << "a depot stream has no size limit";
    EXPECT_EQ(Stored(file, "s"), big);
    ObjClose(io);
    // The rest of the test is about a value that does not fit, which cannot happen in a depot.
    return;
  }
  EXPECT_EQ(e, ERR_NOT_SUPPORTED);
  EXPECT_EQ(PropGetDword(io, PROP_NATIVE_ERROR), ERROR_FILE_SYSTEM_LIMITATION);
  // The refused value must leave both the stored bytes and what the IO reads back at "old", not a
  // cut version of the new one.
  EXPECT_EQ(Stored(file, "s"), Marked("old"));
  EXPECT_EQ(ReadAll(io), "old");
  // 8000 bytes fit a value on some file systems (tmpfs, XFS) and not on others (ext4
  // without ea_inode); either way the stored value is whole, never cut.
  std::string mid(8000, 'm');
  e = IoSeekWrite(io, nullptr, 0, mid.data(), static_cast<tDWORD>(mid.size()));
  if (e == errOK) {
    EXPECT_EQ(Stored(file, "s"), Marked(mid));
  } else {
    EXPECT_EQ(e, ERR_NOT_SUPPORTED);
    EXPECT_EQ(Stored(file, "s"), Marked("old"));
    EXPECT_EQ(ReadAll(io), "old") << "the IO shows what is stored";
  }
  // The close must not try once more to store a refused value. With the zero byte, 8000 bytes are
  // stored as 8001 and "old" as 4.
  ObjClose(io);
  EXPECT_EQ(Stored(file, "s").size(), e == errOK ? 8001u : 4u)
      << "the close writes back nothing else";
}

// Mode 7 on an existing file builds the new version aside: until the close the old file is
// whole (content, streams, mode), and only a close without delete-on-close whose sync and
// rename succeed puts the new one in place, with what was set through the IO and the
// streams opened on the target's name meanwhile. No temporary file is left in any case.
TEST_P(StreamPathTest, AReplacementIsBuiltAsideAndTakesThePlaceOnlyAtAGoodClose) {
  struct Ending {
    const char* name;
    bool delete_on_close;
    const char* fault;  // a system call failing at the close, or null
    bool replaced;
  };
  // A close that deletes ends without an error and still leaves the old file, whereas the two
  // faults leave it and make the close fail.
  const Ending kEndings[] = {
      {"good close", false, nullptr, true},
      {"delete on close", true, nullptr, false},
      {"fsync fails", false, "sys:fsync", false},
      {"rename fails", false, "sys:rename", false},
  };
  for (const Ending& end : kEndings) {
    SCOPED_TRACE(end.name);
    // Skips the 4 characters of "sys:", so the fault cases get names such as "target-fsync"
    // without a colon in them.
    std::string file = Path(std::string("target-") + (end.fault ? end.fault + 4 : end.name));
    Spit(file, "old content");
    // A mode a new file would not get by itself, so finding it after a replacement shows that it
    // was carried over from the old file.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    hOBJECT io = nullptr, stream = nullptr;
    ASSERT_EQ(Open(file + ":keep", 7, ACCESS_WRITE, &stream, enumerator_), errOK);
    ASSERT_EQ(IoSeekWrite(stream, nullptr, 0, "old stream", 10), errOK);
    ObjClose(stream);

    ASSERT_EQ(Open(file, 0x67, ACCESS_READ_WRITE, &io), errOK);
    EXPECT_EQ(Text(io, PROP_FULL_NAME), file);
    ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "new", 3), errOK);
    // Goes to the new version, so it must show after a good close and must not be on the old file
    // after the other endings.
    ASSERT_EQ(PropSetDword(io, PROP_ATTRIBUTES, FILE_ATTRIBUTE_HIDDEN), errOK);
    ASSERT_EQ(Open(file + ":fresh", 7, ACCESS_WRITE, &stream, enumerator_), errOK);
    ASSERT_EQ(IoSeekWrite(stream, nullptr, 0, "new stream", 10), errOK);
    ObjClose(stream);
    // Meanwhile the old file is untouched.
    EXPECT_EQ(Slurp(file), "old content");
    EXPECT_EQ(Stored(file, "keep"), Marked("old stream"));
    EXPECT_EQ(Stored(file, "fresh"), "<none>");

    if (end.delete_on_close) {
      ASSERT_EQ(PropSetBool(io, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
    }
    // Set right before the close, so that the fault strikes a step of the commit and not a call
    // made while the new version was built.
    if (end.fault != nullptr) kernel().InjectFault(end.fault, 1, EIO);
    tERROR closed = ObjClose(io);
    kernel().ClearFaults();
    // A replacement that could not be put in place is the close's failure.
    EXPECT_EQ(closed, end.fault != nullptr ? ERR_FAILED : errOK);

    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Holds for each ending: the old file was not touched, and a new version takes over 0640, to
    // which the owner's write bit adds nothing.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (end.replaced) {
      EXPECT_EQ(Slurp(file), "new");
      EXPECT_EQ(Stored(file, "fresh"), Marked("new stream"));
      // The new version is a file of its own and starts without streams, so the old file's stream
      // goes with the old file.
      EXPECT_EQ(Stored(file, "keep"), "<none>");
      EXPECT_NE(Xattr(file, "user.DOSATTRIB"), "<none>");
    } else {
      EXPECT_EQ(Slurp(file), "old content");
      EXPECT_EQ(Stored(file, "keep"), Marked("old stream"));
      EXPECT_EQ(Stored(file, "fresh"), "<none>");
      EXPECT_EQ(Xattr(file, "user.DOSATTRIB"), "<none>");
    }
    for (const auto& entry : std::filesystem::directory_iterator(tmp())) {
      EXPECT_EQ(entry.path().filename().string().find(".hvcopy-"), std::string::npos)
          << entry.path();
    }
  }
}

// A replacement in progress is not listed by the native folder enumerator, and the file it
// replaces still is, once.
TEST_P(StreamPathTest, AReplacementInProgressIsNotListed) {
  std::string file = Path("listed");
  Spit(file, "old");
  hOBJECT io = nullptr;
  ASSERT_EQ(Open(file, 7, ACCESS_WRITE, &io), errOK);
  int temporaries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp())) {
    // Adds 1 for a name that starts with the prefix and 0 otherwise.
    temporaries += entry.path().filename().string().rfind(".hvcopy-", 0) == 0;
  }
  EXPECT_EQ(temporaries, 1) << "the new version is on disk beside the old one";
  hOBJECT folder = nullptr, where = nullptr;
  // The same plug-in id as the file IO, asked for under the pointer interface, gives the folder
  // enumerator.
  ASSERT_EQ(ObjCreateQuick(root(), &folder, IID_OBJPTR, PID_NATIVE_IO, 0), errOK);
  ASSERT_EQ(ObjCreateQuick(root(), &where, IID_STRING, PID_ANY, 0), errOK);
  ASSERT_EQ(::Str(where)->ImportFromBuffer(where, nullptr, tmp().c_str(), 0, CP_NARROW, 0), errOK);
  EXPECT_EQ(PtrChangeTo(folder, where), errOK);
  // PtrChangeTo selects the folder itself; this step goes inside, and PtrNext then walks its
  // entries.
  EXPECT_EQ(PtrStepDown(folder), errOK);
  std::vector<std::string> names;
  while (PtrNext(folder) == errOK) names.push_back(Text(folder, PROP_NAME));
  ObjClose(where);
  ObjClose(folder);
  // Comparing the whole list shows both things at once: the temporary name is left out, and the
  // old file appears a single time.
  EXPECT_EQ(names, std::vector<std::string>{"listed"});
  // The IO stays open until the listing is done, as its close would rename the new version and
  // leave nothing to hide.
  ObjClose(io);
}

// Runs the stream tests once per store and names the runs after it, so a failure shows which store
// it belongs to.
INSTANTIATE_TEST_SUITE_P(Stores, StreamPathTest,
                         ::testing::Values(StreamStore::kXattr, StreamStore::kDepot),
                         [](const ::testing::TestParamInfo<StreamStore>& info) {
                           return info.param == StreamStore::kXattr ? "Xattr" : "Depot";
                         });

}  // namespace
}  // namespace hv::kernel
