// The native folder enumerator on real folders: positioning, listing order and masks,
// attributes and sizes of the current entry, CreateIO, Copy, Rename and Delete.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/testing/kernel_test.h"
#include "platform/syscalls.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace hv::kernel {
namespace {

// lstat looks at the name itself, so a symbolic link counts as present even when its target is
// gone. Any failure, not only a missing name, reads as false.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Comparing with
// non-empty content therefore also checks that the file is there.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. A failed open or write is not reported here and shows only in
// what a test checks later.
void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Each test drives one enumerator, ptr_, whose position carries over from call to call, so the
// order of calls within a test matters. The helpers report failures through EXPECT or their return
// value, and the test goes on unless it asserts on the result.
class NativeFolderTest : public hv::testing::KernelTest {
 protected:
  // The base set-up comes first because root(), used as the parent of the enumerator, belongs to
  // it.
  void SetUp() override {
    hv::testing::KernelTest::SetUp();
    ASSERT_EQ(ObjCreateQuick(root(), &ptr_, IID_OBJPTR, PID_NATIVE_IO, 0), errOK);
  }
  // Both objects are closed while the kernel of the base class still stands. str_ stays null in a
  // test that never calls Str, hence the check.
  void TearDown() override {
    for (hOBJECT o : {ptr_, str_}) {
      if (o != nullptr) ObjClose(o);
    }
    hv::testing::KernelTest::TearDown();
  }

  std::string Path(const std::string& name) { return tmp() + "/" + name; }

  // A string object holding text (kept until the test ends; each call replaces the text).
  hOBJECT Str(const std::string& text) {
    if (str_ == nullptr) {
      EXPECT_EQ(ObjCreateQuick(root(), &str_, IID_STRING, PID_ANY, 0), errOK);
    }
    // The member Str hides the global function of the same name, so the accessor needs the leading
    // "::". The text goes in as a C string with length 0, so it would end at an embedded zero
    // byte.
    EXPECT_EQ(::Str(str_)->ImportFromBuffer(str_, nullptr, text.c_str(), 0, CP_NARROW, 0), errOK);
    // Every call returns the same handle. Two results of Str cannot serve as two different names
    // in one call, as the later text would replace the earlier one.
    return str_;
  }

  // A failure comes back as the text "<error>", so a comparison reports it without stopping the
  // test, and a test can also expect it where no entry is current.
  static std::string Text(hOBJECT obj, tPROPID prop) {
    char buf[4096] = {};
    if (HV_FAILED(PropGetStr(obj, nullptr, prop, buf, sizeof(buf), CP_NARROW))) return "<error>";
    return buf;
  }

  // The names Next gives from where the enumerator stands, and the result that ended them.
  std::vector<std::string> Walk(tERROR* end = nullptr) {
    std::vector<std::string> names;
    tERROR e;
    while ((e = PtrNext(ptr_)) == errOK) names.push_back(Text(ptr_, PROP_NAME));
    // Any result other than errOK ends the loop, a real failure included. A caller that leaves end
    // out sees such a failure only as missing names.
    if (end != nullptr) *end = e;
    return names;
  }

  // Makes the folder tmp/name with files (name, content) and returns its path.
  std::string Folder(const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    // mkdir fails on a folder that exists, so each name can be used only once within a test.
    std::string folder = Path(name);
    EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (const auto& [n, content] : files) Spit(folder + "/" + n, content);
    return folder;
  }

  // ChangeTo stands on the folder itself and StepDown goes inside it, before its first entry. The
  // caller still has to call Next before there is a current entry. If ChangeTo fails, its error is
  // returned and no step is tried.
  tERROR EnterFolder(const std::string& folder) {
    tERROR e = PtrChangeTo(ptr_, Str(folder));
    return HV_FAILED(e) ? e : PtrStepDown(ptr_);
  }

  hOBJECT ptr_ = nullptr;
  hOBJECT str_ = nullptr;
};

// ---- Listing ----

TEST_F(NativeFolderTest, StepDownListsMatchingEntriesInNameOrder) {
  // The files are given out of name order, with ...ff before ...01, to make the sorting visible.
  // Two of them must fail the mask set below: "short.zrq" has 5 characters before the dot instead
  // of 16, and the last one ends in ".tmp".
  std::string store = Folder("store", {{"00000000000000ff.zrq", "a"},
                                       {"0000000000000001.zrq", "b"},
                                       {"abcdefabcdefabcd.zrq", "c"},
                                       {"short.zrq", "d"},
                                       {"0000000000000002.tmp", "e"}});
  // The folder, the link and the fifo all have names that fit the mask, so only their type can
  // decide whether they are listed. The link points to a regular file, so following it would put
  // it in the list.
  ASSERT_EQ(::mkdir((store + "/1111111111111111.zrq").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((store + "/short.zrq").c_str(), (store + "/2222222222222222.zrq").c_str()),
            0);
  ASSERT_EQ(::mkfifo((store + "/3333333333333333.zrq").c_str(), 0600), 0);

  ASSERT_EQ(PtrChangeTo(ptr_, Str(store)), errOK);
  // The state values checked in these tests are 0 for a fresh enumerator, 2 when standing on an
  // object reached by ChangeTo, 1 inside a folder before the first entry, and 3 after the end of
  // the list.
  EXPECT_EQ(PropGetDword(ptr_, PROP_OBJPTR_STATE), 2u);
  EXPECT_EQ(Text(ptr_, PROP_NAME), "store");
  ASSERT_EQ(PtrStepDown(ptr_), errOK);
  EXPECT_EQ(PropGetDword(ptr_, PROP_OBJPTR_STATE), 1u);
  EXPECT_EQ(Text(ptr_, PROP_NAME), "<error>") << "no current entry before the first";
  EXPECT_EQ(Text(ptr_, PROP_PATH), store);
  // The mask is set after StepDown and still governs the first Next, with no Reset between them.
  ASSERT_EQ(PropSetStr(ptr_, nullptr, PROP_MASK, "????????????????.zrq", 0, CP_NARROW), errOK);
  EXPECT_EQ(Text(ptr_, PROP_MASK), "????????????????.zrq");
  tERROR end = errOK;
  const std::vector<std::string> expected = {"0000000000000001.zrq", "00000000000000ff.zrq",
                                             "1111111111111111.zrq", "abcdefabcdefabcd.zrq"};
  EXPECT_EQ(Walk(&end), expected) << "files and folders only, in byte order; no link, no fifo";
  EXPECT_EQ(end, ERR_END_OF_LIST);
  EXPECT_EQ(PropGetDword(ptr_, PROP_OBJPTR_STATE), 3u);
  // Next at the end stays at the end. Only the Reset below makes the entries available again.
  EXPECT_EQ(PtrNext(ptr_), ERR_END_OF_LIST);
  ASSERT_EQ(PtrReset(ptr_), errOK);
  EXPECT_EQ(PropGetDword(ptr_, PROP_OBJPTR_STATE), 1u);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  EXPECT_EQ(Text(ptr_, PROP_FULL_NAME), store + "/0000000000000001.zrq");
  EXPECT_EQ(PropGetQword(ptr_, PROP_SIZE_Q), 1u);
}

TEST_F(NativeFolderTest, MasksMatchCharactersAndRuns) {
  // The last name starts with a byte that is not valid UTF-8. It is joined from two pieces because
  // "\xff1" would be read as one longer hex escape.
  std::string f = Folder("m", {{"abc", ""},
                               {"abbc", ""},
                               {"axc", ""},
                               {"ac", ""},
                               {"é1", ""},
                               {"ée1", ""},
                               {"ABC", ""},
                               {std::string("\xff") + "1", ""}});
  struct Case {
    const char* mask;
    std::vector<std::string> names;
  };
  // "?" takes one character, not one byte: "?1" fits "é1", whose first character has two bytes,
  // but not "ée1". An undecodable byte counts as one character. "*" may also take nothing, so
  // "a*c" fits "ac" while "a?c" does not. Case matters, and an empty mask lists everything. The
  // expected names are in byte order, so capitals come first and \xff last.
  const Case cases[] = {
      {"",
       {"ABC", "abbc", "abc", "ac", "axc", "é1", "ée1",
        "\xff"
        "1"}},
      {"a?c", {"abc", "axc"}},
      {"a*c", {"abbc", "abc", "ac", "axc"}},
      {"*b*", {"abbc", "abc"}},
      {"abc", {"abc"}},
      {"?1",
       {"é1",
        "\xff"
        "1"}},
      {"*1",
       {"é1", "ée1",
        "\xff"
        "1"}},
      {"A*", {"ABC"}},
      {"a?", {"ac"}},
  };
  ASSERT_EQ(EnterFolder(f), errOK);
  for (const Case& c : cases) {
    ASSERT_EQ(PropSetStr(ptr_, nullptr, PROP_MASK, c.mask, 0, CP_NARROW), errOK);
    // The previous walk ended at the end of the list, so the enumerator must go back before the
    // first entry for the new mask to have anything to match.
    ASSERT_EQ(PtrReset(ptr_), errOK);
    EXPECT_EQ(Walk(), c.names) << "mask \"" << c.mask << "\"";
  }
}

TEST_F(NativeFolderTest, EntriesGoneSinceTheListingAreSkipped) {
  std::string f = Folder("v", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_EQ(EnterFolder(f), errOK);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  // StepDown has already read the listing with b in it, and the enumerator stands on a. Next must
  // notice that b is gone and go on to c instead of giving a dead name or an error.
  ASSERT_EQ(::unlink((f + "/b").c_str()), 0);
  EXPECT_EQ(Walk(), std::vector<std::string>{"c"});
  Spit(f + "/d", "4");
  EXPECT_EQ(PtrReset(ptr_), errOK);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"a", "c", "d"})) << "Reset reads the folder again";
}

TEST_F(NativeFolderTest, MissingFoldersAndFilesAreRefusedWithClearCodes) {
  EXPECT_EQ(PtrNext(ptr_), ERR_NOT_INITIALIZED) << "a fresh enumerator";
  EXPECT_EQ(PtrReset(ptr_), ERR_NOT_INITIALIZED);
  EXPECT_EQ(PtrStepDown(ptr_), ERR_NOT_INITIALIZED);
  // A missing last component and a missing folder on the way to it give the same result code.
  EXPECT_EQ(PtrChangeTo(ptr_, Str(Path("missing"))), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(PropGetDword(ptr_, PROP_NATIVE_ERROR), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(PtrChangeTo(ptr_, Str(Path("missing/deeper"))), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(PropGetDword(ptr_, PROP_OBJPTR_STATE), 0u) << "a failed ChangeTo moves nothing";
  Spit(Path("file"), "x");
  // ChangeTo accepts a plain file. It is StepDown that refuses it.
  ASSERT_EQ(PtrChangeTo(ptr_, Str(Path("file"))), errOK);
  EXPECT_EQ(PtrStepDown(ptr_), ERR_NOT_SUPPORTED) << "a file has no entries";
  std::string f = Folder("later-gone", {});
  ASSERT_EQ(PtrChangeTo(ptr_, Str(f)), errOK);
  ASSERT_EQ(::rmdir(f.c_str()), 0);
  EXPECT_EQ(PtrStepDown(ptr_), ERR_OBJECT_NOT_FOUND);
  // The failed StepDown leaves the enumerator standing on the folder, although that folder no
  // longer exists.
  EXPECT_EQ(PropGetDword(ptr_, PROP_OBJPTR_STATE), 2u);
}

TEST_F(NativeFolderTest, InjectedListingFaultFailsStepDownAndMovesNothing) {
  std::string f = Folder("faulty", {{"a", ""}});
  ASSERT_EQ(PtrChangeTo(ptr_, Str(f)), errOK);
  // The fault hits the first readdir call and no later one, so the same StepDown can be repeated
  // below and succeed. That second try shows that the failed one left the position usable.
  kernel().InjectFault("sys:readdir", 1, EIO);
  EXPECT_EQ(PtrStepDown(ptr_), ERR_FAILED);
  EXPECT_EQ(PropGetDword(ptr_, PROP_NATIVE_ERROR), ERROR_IO_DEVICE);
  EXPECT_EQ(Text(ptr_, PROP_FULL_NAME), f);
  ASSERT_EQ(PtrStepDown(ptr_), errOK);
  EXPECT_EQ(Walk(), std::vector<std::string>{"a"});
}

TEST_F(NativeFolderTest, StepUpAndCloneStandWhereTheyShould) {
  std::string f = Folder("up", {{"a", ""}, {"b", ""}, {"c", ""}});
  ASSERT_EQ(EnterFolder(f), errOK);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  hOBJECT clone = nullptr;
  ASSERT_EQ(PtrClone(ptr_, &clone), errOK);
  // The clone is taken while ptr_ stands on b and copies that position, so its next entry is c. It
  // hangs under the same parent as ptr_, not under ptr_ itself, and is closed separately.
  EXPECT_EQ(ObjGetParent(clone), ObjGetParent(ptr_)) << "a sibling";
  EXPECT_EQ(Text(clone, PROP_NAME), "b");
  ASSERT_EQ(PtrNext(clone), errOK);
  EXPECT_EQ(Text(clone, PROP_NAME), "c");
  EXPECT_EQ(Text(ptr_, PROP_NAME), "b") << "the clone moves alone";
  ObjClose(clone);
  // StepUp leaves the listing and stands on the folder itself, so PROP_PATH is now the folder
  // above it. Inside the listing, PROP_PATH is the listed folder.
  ASSERT_EQ(PtrStepUp(ptr_), errOK);
  EXPECT_EQ(Text(ptr_, PROP_NAME), "up");
  EXPECT_EQ(Text(ptr_, PROP_PATH), tmp());
  ASSERT_EQ(PtrChangeTo(ptr_, Str("/")), errOK);
  EXPECT_EQ(PtrStepUp(ptr_), ERR_OBJECT_NOT_FOUND) << "nothing above the root";
}

// ---- The current entry ----

TEST_F(NativeFolderTest, PositionedOnAnObjectItsAttributesAndSizeAreTheFiles) {
  std::string f = Folder("pos", {{"0123456789abcdef.zrq", "12345"}, {"other.zrq", "x"}});
  hOBJECT io = nullptr;
  ASSERT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
  // Folder, name and modes are all set before ObjCreateDone, which completes the object and opens
  // the file.
  ASSERT_EQ(PropSetStr(io, nullptr, PROP_PATH, f.c_str(), 0, CP_NARROW), errOK);
  ASSERT_EQ(PropSetStr(io, nullptr, PROP_NAME, "0123456789abcdef.zrq", 0, CP_NARROW), errOK);
  ASSERT_EQ(PropSetDword(io, PROP_OPEN_MODE, 0x71), errOK);
  ASSERT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
  ASSERT_EQ(ObjCreateDone(io), errOK);
  // What the module's PositionObjPtrOn does: the object's name as the mask, then ChangeTo.
  ASSERT_EQ(PropSetStr(ptr_, nullptr, PROP_MASK, Text(io, PROP_NAME).c_str(), 0, CP_NARROW), errOK);
  // ChangeTo takes an IO object as well as a string, and stands on the file that the object names.
  ASSERT_EQ(PtrChangeTo(ptr_, io), errOK);
  EXPECT_EQ(Text(ptr_, PROP_FULL_NAME), f + "/0123456789abcdef.zrq");
  EXPECT_EQ(PropGetQword(ptr_, PROP_SIZE_Q), 5u);
  EXPECT_EQ(PropGetDword(ptr_, PROP_SIZE), 5u);
  tDWORD a = PropGetDword(ptr_, PROP_ATTRIBUTES);
  EXPECT_EQ(a, FILE_ATTR_NORMAL);
  ASSERT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, a | FILE_ATTR_HIDDEN), errOK)
      << "while the IO writes it";
  // NORMAL was part of the value set, yet only HIDDEN reads back: NORMAL is dropped as soon as
  // another attribute is there.
  EXPECT_EQ(PropGetDword(ptr_, PROP_ATTRIBUTES), FILE_ATTR_HIDDEN);
  EXPECT_EQ(PropGetDword(io, PROP_ATTRIBUTES), FILE_ATTR_HIDDEN) << "the same file";
  ASSERT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, FILE_ATTR_NORMAL), errOK);
  EXPECT_EQ(PropGetDword(io, PROP_ATTRIBUTES), FILE_ATTR_NORMAL);
  // "other.zrq" would come next in name order, but it does not fit the mask, which is the full
  // name of the first file.
  EXPECT_EQ(PtrNext(ptr_), ERR_END_OF_LIST) << "the mask leaves nothing after the entry";
  ObjClose(io);
}

TEST_F(NativeFolderTest, SettingTheAttributesAnEntryHasOpensNothingAndAnyOtherSetWritesThem) {
  // The container hides a new file that it made hidden already: a set whose record and mode
  // would stay as they are reads the record by path and opens nothing. Every other set
  // (another attribute, a record without a creation time, a mode that must follow) writes.
  std::string f = Folder("sets", {{"a", "x"}});
  const std::string path = f + "/a";
  // Sets the attributes and returns how many times files were opened for it. ClearFaults must come
  // after ChangeTo and the first read, or their calls would be counted too. Both open and openat
  // are added up, so it does not matter which one the set uses.
  auto set = [&](tDWORD v) {
    EXPECT_EQ(PtrChangeTo(ptr_, Str(path)), errOK);
    PropGetDword(ptr_, PROP_ATTRIBUTES);  // read first, as the container does
    kernel().ClearFaults();               // counts calls from here
    EXPECT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, v), errOK);
    return kernel().CallCount("sys:open") + kernel().CallCount("sys:openat");
  };
  // ChangeTo is repeated so that the attributes are read from a new position, not from what the
  // set before may have left behind.
  auto on_disk = [&] {
    EXPECT_EQ(PtrChangeTo(ptr_, Str(path)), errOK);
    return PropGetDword(ptr_, PROP_ATTRIBUTES);
  };
  EXPECT_GT(set(FILE_ATTRIBUTE_HIDDEN), 0u) << "no record yet";
  EXPECT_EQ(on_disk(), static_cast<tDWORD>(FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(set(FILE_ATTRIBUTE_HIDDEN), 0u) << "as it is";
  EXPECT_EQ(on_disk(), static_cast<tDWORD>(FILE_ATTRIBUTE_HIDDEN));
  EXPECT_GT(set(FILE_ATTRIBUTE_NORMAL), 0u) << "another attribute";
  EXPECT_EQ(on_disk(), static_cast<tDWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(set(FILE_ATTRIBUTE_NORMAL), 0u);

  // The record says NORMAL, but the mode has no write bit: the set of NORMAL gives the
  // owner's back.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // The mode outweighs the record: without a write bit the file reads as READONLY, although the
  // record still says NORMAL.
  EXPECT_EQ(on_disk(), static_cast<tDWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_GT(set(FILE_ATTRIBUTE_NORMAL), 0u) << "the mode follows";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The owner's write bit alone is added, 0444 becoming 0644. Group and others stay without it.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A record in the short form without a creation time: the set writes the full one.
  const char kShort[] = "0x2";
  // The value is written with its closing zero, 4 bytes in all. The check at the end expects more
  // than those 4 bytes, which shows that a longer record has replaced it.
  ASSERT_EQ(::setxattr(path.c_str(), "user.DOSATTRIB", kShort, sizeof(kShort), 0), 0);
  EXPECT_EQ(on_disk(), static_cast<tDWORD>(FILE_ATTRIBUTE_HIDDEN));
  EXPECT_GT(set(FILE_ATTRIBUTE_HIDDEN), 0u);
  char value[256];
  EXPECT_GT(::getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof(value)),
            static_cast<ssize_t>(sizeof(kShort)));
}

TEST_F(NativeFolderTest, PositionedOnAnObjectOfAnyNameLengthItStandsOnThatFile) {
  // Full names shorter and longer than what one read of the object's name first takes.
  for (size_t depth : {size_t{0}, size_t{3}, size_t{8}}) {
    std::string folder = Path("depth" + std::to_string(depth));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    for (size_t i = 0; i < depth; ++i) {
      // Each level adds 201 bytes, the slash included, so eight levels add 1608 bytes to the full
      // name. A component stays at 200 characters, below the usual limit of 255 for one name.
      folder += "/" + std::string(200, static_cast<char>('a' + i));
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder.size();
    }
    const std::string full = folder + "/0123456789abcdef.zrq";
    // The size differs from round to round, 1, 4 and 9 bytes, so the size check would reveal an
    // enumerator still standing on the file of an earlier round.
    Spit(full, std::string(depth + 1, 'x'));
    hOBJECT io = nullptr;
    ASSERT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
    ASSERT_EQ(PropSetStr(io, nullptr, PROP_FULL_NAME, full.c_str(), 0, CP_NARROW), errOK);
    ASSERT_EQ(ObjCreateDone(io), errOK);
    ASSERT_EQ(PtrChangeTo(ptr_, io), errOK) << full.size();
    EXPECT_EQ(Text(ptr_, PROP_FULL_NAME), full);
    EXPECT_EQ(PropGetQword(ptr_, PROP_SIZE_Q), depth + 1) << full.size();
    ObjClose(io);
  }
}

TEST_F(NativeFolderTest, AttributesAreNeverSetThroughASymbolicLink) {
  Spit(Path("target"), "t");
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  // Standing on the link is allowed. Setting its attributes and reading its size are what is
  // refused.
  ASSERT_EQ(PtrChangeTo(ptr_, Str(Path("link"))), errOK);
  EXPECT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, FILE_ATTR_HIDDEN), ERR_ACCESS_DENIED);
  EXPECT_EQ(PropGetDword(ptr_, PROP_NATIVE_ERROR), ERROR_CANT_RESOLVE_FILENAME);
  char buf[64];
  // A negative result means the target has no attribute record, so nothing was written through the
  // link.
  EXPECT_LT(::getxattr(Path("target").c_str(), "user.DOSATTRIB", buf, sizeof(buf)), 0)
      << "the target is untouched";
  tQWORD size = 0;
  EXPECT_EQ(PropGet(ptr_, nullptr, PROP_SIZE_Q, &size, 8), ERR_ACCESS_DENIED);
}

// The test below puts this in front of getxattrat: it notes the paths asked for and fails
// with g_getxattrat_errno, or runs the real call when that is 0.
int g_getxattrat_errno = 0;
std::vector<std::string> g_getxattrat_paths;
decltype(hv::platform::Syscalls::getxattrat) g_real_getxattrat = nullptr;

// Stands in for the table's getxattrat. The path is noted before the refusal is decided, so the
// list also shows calls that were made to fail.
ssize_t NotedGetxattrat(int dirfd, const char* path, int at_flags, const char* name, void* value,
                        size_t size) {
  g_getxattrat_paths.emplace_back(path);
  if (g_getxattrat_errno != 0) {
    errno = g_getxattrat_errno;
    return -1;
  }
  return g_real_getxattrat(dirfd, path, at_flags, name, value, size);
}

TEST_F(NativeFolderTest, ListedEntriesGiveTheAttributesAndSizeOfTheirFiles) {
  std::string f = Folder("listed", {{"a", "12345"}, {"b", "x"}});
  ASSERT_EQ(::mkdir((f + "/d").c_str(), 0700), 0);
  // Attributes are set on a through a direct position first, so that the listing below has a
  // record to find. b gets no record, only a mode without write bits, and must read as READONLY
  // from that alone.
  ASSERT_EQ(PtrChangeTo(ptr_, Str(f + "/a")), errOK);
  ASSERT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM), errOK);
  ASSERT_EQ(::chmod((f + "/b").c_str(), 0444), 0);
  struct Expected {
    const char* name;
    tDWORD attributes;
    tQWORD size;
  };
  // The entries are looked at by name in the listed folder; where the kernel has no call
  // for that (ENOSYS), or a filter refuses it (EPERM), by their paths.
  g_real_getxattrat = hv::platform::syscalls().getxattrat;
  // The real function has to be saved before this line, as NotedGetxattrat calls it and the
  // destructor below puts it back.
  hv::platform::syscalls().getxattrat = NotedGetxattrat;
  // A failed ASSERT returns from the test at once. Restoring the table in a destructor keeps the
  // replacement from staying in place for later tests.
  struct PutBack {
    ~PutBack() { hv::platform::syscalls().getxattrat = g_real_getxattrat; }
  } put_back;
  for (int refusal : {0, ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal);
    g_getxattrat_errno = refusal;
    g_getxattrat_paths.clear();
    // The folder is entered anew for each refusal, so no entry carries what an earlier round read.
    ASSERT_EQ(EnterFolder(f), errOK);
    for (const Expected& e :
         {Expected{"a", FILE_ATTR_HIDDEN | FILE_ATTR_SYSTEM, 5},
          Expected{"b", FILE_ATTR_READONLY, 1}, Expected{"d", FILE_ATTR_DIRECTORY, 0}}) {
      ASSERT_EQ(PtrNext(ptr_), errOK);
      ASSERT_EQ(Text(ptr_, PROP_NAME), e.name);
      EXPECT_EQ(PropGetDword(ptr_, PROP_ATTRIBUTES), e.attributes) << e.name;
      EXPECT_EQ(PropGetQword(ptr_, PROP_SIZE_Q), e.size) << e.name;
      EXPECT_EQ(PropGetDword(ptr_, PROP_SIZE), e.size) << e.name;
    }
    // Only bare names may appear, as full paths would mean the entries were not looked up within
    // the folder. Each name appears once, although three properties were read per entry, and a
    // refused call is not repeated through getxattrat.
    EXPECT_EQ(g_getxattrat_paths, (std::vector<std::string>{"a", "b", "d"}));
  }
  ASSERT_EQ(::chmod((f + "/b").c_str(), 0644), 0);
}

TEST_F(NativeFolderTest, WhatIsDoneThroughTheEnumeratorShowsInTheListedEntry) {
  std::string f = Folder("acted", {{"a", "ab"}});
  ASSERT_EQ(EnterFolder(f), errOK);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  // The size is read before the write on purpose. If the entry kept that value of 2, the check
  // after the write would fail: 4 bytes written at offset 2 make 6.
  EXPECT_EQ(PropGetQword(ptr_, PROP_SIZE_Q), 2u);
  hOBJECT io = nullptr;
  ASSERT_EQ(PtrCreateIO(ptr_, &io, nullptr, ACCESS_READ_WRITE, 1), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 2, "cdef", 4), errOK);
  ObjClose(io);
  EXPECT_EQ(PropGetQword(ptr_, PROP_SIZE_Q), 6u) << "written through an IO of the entry";
  ASSERT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, FILE_ATTR_READONLY), errOK);
  EXPECT_EQ(PropGetDword(ptr_, PROP_ATTRIBUTES), FILE_ATTR_READONLY);
  ASSERT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, FILE_ATTR_NORMAL), errOK);

  ASSERT_EQ(PtrReset(ptr_), errOK);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  kernel().InjectFault("sys:lgetxattr", 1, EIO);
  tDWORD a = 0;
  // The failed read must come out as an error with a native code, not as some set of attributes.
  // The read after it succeeds, so the failure is not remembered for the entry.
  EXPECT_TRUE(HV_FAILED(PropGet(ptr_, nullptr, PROP_ATTRIBUTES, &a, sizeof(a))));
  EXPECT_NE(PropGetDword(ptr_, PROP_NATIVE_ERROR), 0u);
  EXPECT_EQ(PropGetDword(ptr_, PROP_ATTRIBUTES), FILE_ATTR_NORMAL) << "the fault was for one call";
  ASSERT_EQ(::unlink((f + "/a").c_str()), 0);
  EXPECT_EQ(PropGet(ptr_, nullptr, PROP_ATTRIBUTES, &a, sizeof(a)), ERR_OBJECT_NOT_FOUND)
      << "gone since Next";
}

TEST_F(NativeFolderTest, CreateIOOpensTheCurrentEntryOrANameInTheFolder) {
  std::string f = Folder("io", {{"a", "content"}});
  hOBJECT io = nullptr;
  EXPECT_EQ(PtrCreateIO(ptr_, &io, nullptr, ACCESS_READ, 1), ERR_NOT_INITIALIZED);
  ASSERT_EQ(EnterFolder(f), errOK);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  ASSERT_EQ(PtrCreateIO(ptr_, &io, nullptr, ACCESS_READ, 1), errOK);
  // The IO object is a child of the enumerator, so the test closes it before going on.
  EXPECT_EQ(ObjGetParent(io), ptr_);
  char buf[16] = {};
  tDWORD n = 0;
  // 16 bytes are asked for and 7 are there, so the read gives a warning instead of an error, and n
  // holds the 7 bytes of "content".
  EXPECT_EQ(IoSeekRead(io, &n, 0, buf, sizeof(buf)), WARN_EOF);
  EXPECT_EQ(std::string(buf, n), "content");
  ObjClose(io);
  // With a name given, the file is created in the listed folder and the current entry a plays no
  // part. Mode 2 makes a new file and refuses one that exists, as the second call shows.
  ASSERT_EQ(PtrCreateIO(ptr_, &io, Str("new"), ACCESS_READ_WRITE, 2), errOK);
  ASSERT_EQ(IoSeekWrite(io, nullptr, 0, "N", 1), errOK);
  ObjClose(io);
  EXPECT_EQ(Slurp(f + "/new"), "N");
  EXPECT_EQ(PtrCreateIO(ptr_, &io, Str("new"), ACCESS_WRITE, 2), ERR_ALREADY_EXISTS);
  // io still held the handle closed above. The failed call sets it to null, so a stale handle
  // cannot be taken for a result.
  EXPECT_EQ(io, nullptr);
  // The name must stay within the folder. The path with ".." is refused, and nothing appears one
  // level up.
  EXPECT_EQ(PtrCreateIO(ptr_, &io, Str("../escape"), ACCESS_WRITE, 7), ERR_INVALID_PARAMETER);
  EXPECT_FALSE(Exists(Path("escape")));
}

// ---- Copy, Rename, Delete ----

TEST_F(NativeFolderTest, CopyReplacesOnlyWhenAskedAndLeavesNoPartialTarget) {
  // Plain names and names with a colon in the last component: both through the platform's copy.
  for (const std::string& name : {std::string("src.dat"), std::string("src-10:30.dat")}) {
    SCOPED_TRACE(name);
    // The folder is named after the length of the file name, 7 or 13, so the two rounds do not
    // share one.
    std::string f =
        Folder("copy-" + std::to_string(name.size()), {{name, "source bytes"}, {"taken", "old"}});
    ASSERT_EQ(::chmod((f + "/" + name).c_str(), 0640), 0);
    ASSERT_EQ(PtrChangeTo(ptr_, Str(f + "/" + name)), errOK);
    ASSERT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM), errOK);
    // The last argument decides about an existing target: 0 refuses and leaves it as it is, 1
    // replaces it.
    EXPECT_EQ(PtrCopy(ptr_, Str(f + "/taken"), 0), ERR_ALREADY_EXISTS);
    EXPECT_EQ(Slurp(f + "/taken"), "old");
    ASSERT_EQ(PtrCopy(ptr_, Str(f + "/taken"), 1), errOK);
    EXPECT_EQ(Slurp(f + "/taken"), "source bytes");
    ASSERT_EQ(PtrCopy(ptr_, Str("fresh:copy"), 0), errOK)
        << "a bare name is taken within the folder";
    EXPECT_EQ(Slurp(f + "/fresh:copy"), "source bytes");
    struct stat st;
    ASSERT_EQ(::stat((f + "/taken").c_str(), &st), 0);
    // The replaced file takes the mode of the source and does not keep its own.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(PtrChangeTo(ptr_, Str(f + "/taken")), errOK);
    EXPECT_EQ(PropGetDword(ptr_, PROP_ATTRIBUTES), FILE_ATTR_ARCHIVE | FILE_ATTR_SYSTEM)
        << "attributes come along";
    // Nothing but the three files is left in the folder.
    ASSERT_EQ(PropSetStr(ptr_, nullptr, PROP_MASK, "", 0, CP_NARROW), errOK);
    ASSERT_EQ(EnterFolder(f), errOK);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"fresh:copy", name, "taken"}));
  }
  ASSERT_EQ(PtrChangeTo(ptr_, Str(tmp())), errOK);
  EXPECT_EQ(PtrCopy(ptr_, Str(Path("dircopy")), 1), ERR_NOT_SUPPORTED) << "a folder is not copied";
}

TEST_F(NativeFolderTest, ACopyIsDurableBeforeItIsReported) {
  for (const std::string& target : {std::string("plain"), std::string("with:colon")}) {
    std::string f = Folder("durable-" + std::to_string(target.size()), {{"src", "data"}});
    ASSERT_EQ(PtrChangeTo(ptr_, Str(f + "/src")), errOK);
    kernel().ClearFaults();  // counts calls from here
    ASSERT_EQ(PtrCopy(ptr_, Str(target), 0), errOK);
    EXPECT_EQ(kernel().CallCount("sys:fsync"), 2u) << target << ": the copy, then its folder";
    // The count above shows two syncs in a good copy, the file's first. Failing the first one
    // therefore stops the copy before it gets its final name.
    kernel().InjectFault("sys:fsync", 1, EIO);
    EXPECT_EQ(PtrCopy(ptr_, Str(target + ".2"), 0), ERR_FAILED) << target;
    EXPECT_FALSE(Exists(f + "/" + target + ".2"))
        << target << ": an unsynced copy is not put in place";
  }
}

TEST_F(NativeFolderTest, CopyFailingHalfwayLeavesTheTargetAsItWas) {
  // The source is large enough to need more than one pwrite, so the fault on the second call
  // strikes after part of the data has been written.
  std::string f = Folder("half", {{"src", std::string(200000, 's')}, {"dst", "old"}});
  ASSERT_EQ(PtrChangeTo(ptr_, Str(f + "/src")), errOK);
  kernel().InjectFault("sys:pwrite", 2, ENOSPC);
  EXPECT_EQ(PtrCopy(ptr_, Str(f + "/dst"), 1), ERR_STORAGE_FULL);
  EXPECT_EQ(Slurp(f + "/dst"), "old");
  ASSERT_EQ(EnterFolder(f), errOK);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"dst", "src"})) << "no temporary copy stays";
}

TEST_F(NativeFolderTest, RenameMovesTheEntryAndRespectsAnExistingTarget) {
  std::string f = Folder("ren", {{"a", "A"}, {"b", "B"}});
  ASSERT_EQ(PtrChangeTo(ptr_, Str(f + "/a")), errOK);
  EXPECT_EQ(PtrRename(ptr_, Str("b"), 0), ERR_ALREADY_EXISTS);
  EXPECT_EQ(Slurp(f + "/b"), "B");
  // The colon is part of the file name here, as the Slurp below finds a file of exactly that name.
  ASSERT_EQ(PtrRename(ptr_, Str("z:1"), 0), errOK);
  EXPECT_EQ(Slurp(f + "/z:1"), "A");
  EXPECT_FALSE(Exists(f + "/a"));
  // The enumerator does not follow the file to its new name. PropGetQword has no way to return an
  // error, so the missing entry shows as size 0, and the test must call ChangeTo before it can
  // rename again.
  EXPECT_EQ(PropGetQword(ptr_, PROP_SIZE_Q), 0u) << "the entry is gone from where it was";
  ASSERT_EQ(PtrChangeTo(ptr_, Str(f + "/z:1")), errOK);
  ASSERT_EQ(PtrRename(ptr_, Str(f + "/b"), 1), errOK);
  EXPECT_EQ(Slurp(f + "/b"), "A");
}

TEST_F(NativeFolderTest, DeleteRemovesTheCurrentEntryAndNextGoesOn) {
  std::string f = Folder("del", {{"a", ""}, {"b", ""}, {"c", ""}});
  ASSERT_EQ(::mkdir((f + "/d").c_str(), 0700), 0);
  ASSERT_EQ(EnterFolder(f), errOK);
  // StepDown alone gives no current entry, so there is nothing to delete yet.
  EXPECT_EQ(PtrDelete(ptr_), ERR_NOT_INITIALIZED);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  ASSERT_EQ(PtrDelete(ptr_), errOK);
  EXPECT_FALSE(Exists(f + "/b"));
  tQWORD size = 0;
  // After the delete the enumerator still stands at b's place. Reading it fails, but Next goes on
  // from there with c and neither skips nor repeats an entry.
  EXPECT_EQ(PropGet(ptr_, nullptr, PROP_SIZE_Q, &size, 8), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(PtrDelete(ptr_), ERR_OBJECT_NOT_FOUND) << "already gone";
  EXPECT_EQ(Walk(), (std::vector<std::string>{"c", "d"}));
  ASSERT_EQ(PtrReset(ptr_), errOK);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"a", "c", "d"}));
  ASSERT_EQ(PtrChangeTo(ptr_, Str(f + "/d")), errOK);
  ASSERT_EQ(PtrDelete(ptr_), errOK) << "an empty folder";
  EXPECT_FALSE(Exists(f + "/d"));
}

// ---- The depot stream store ----

class NativeFolderDepotTest : public NativeFolderTest {
 protected:
  // Takes the options of the base fixture and changes only where streams are kept, so all helpers
  // work as before.
  Options KernelOptions() override {
    Options o = NativeFolderTest::KernelOptions();
    o.streams = StreamStore::kDepot;
    return o;
  }
};

TEST_F(NativeFolderDepotTest, TheFoldersThatKeepStreamsAreNotListed) {
  std::string f = Folder("depot", {{"file", "x"}});
  // The part after the colon names a stream s of the existing file. Opening it with OPEN_ALWAYS
  // creates it, which is what makes the depot folder appear.
  HANDLE h = CreateFileW(platform::BytesToUtf16(f + "/file:s").c_str(), GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // This store keeps the stream as a plain file in a folder beside its owner. The check makes sure
  // that folder exists, as otherwise the listing below would have nothing to leave out.
  ASSERT_TRUE(Exists(f + "/.file.streams/s"));
  ASSERT_EQ(EnterFolder(f), errOK);
  EXPECT_EQ(Walk(), std::vector<std::string>{"file"});
  // Deleting the file takes its streams along.
  ASSERT_EQ(PtrReset(ptr_), errOK);
  ASSERT_EQ(PtrNext(ptr_), errOK);
  ASSERT_EQ(PtrDelete(ptr_), errOK);
  EXPECT_FALSE(Exists(f + "/.file.streams"));
}

}  // namespace
}  // namespace hv::kernel
