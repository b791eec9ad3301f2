// Imports: resolution of the kernel's exported routines and what each routine does.

#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"

namespace hv::kernel {
namespace {

// Gets each routine the way a module does, by exporter and function id, and calls it through the
// returned pointer. The routines sit in an unnamed namespace, so a test cannot call them by name.
class ImportsTest : public hv::testing::KernelTest {
 protected:
  // Fn must be the routine's own pointer type, since the cast checks nothing. When resolving
  // fails, the result is null and the test goes on, so callers assert on it before the call.
  template <typename Fn>
  Fn Resolve(tDWORD exporter, tDWORD fid) {
    void* fn = nullptr;
    EXPECT_EQ(Root(root())->ResolveImport(root(), &fn, exporter, fid, 0), errOK);
    return reinterpret_cast<Fn>(fn);
  }

  // The caller closes the returned object.
  hOBJECT MakeString(const std::string& text) {
    hOBJECT str = nullptr;
    EXPECT_EQ(ObjCreateQuick(root(), &str, IID_STRING, 0), errOK);
    if (str != nullptr) {
      EXPECT_EQ(Str(str)->ImportFromBuffer(str, nullptr, text.c_str(), 0, CP_NARROW, 0), errOK);
    }
    return str;
  }
};

TEST_F(ImportsTest, TableFillsTheExportedSlotsAndLeavesTheOthers) {
  // Not null, so a slot set to null would differ from one left alone.
  void* sentinel = reinterpret_cast<void*>(0x1234);
  void* slots[8];
  for (auto& s : slots) s = sentinel;
  const ImportEntry table[] = {
      {&slots[0], 1, 0x1E7C5FFF},
      {&slots[1], EXP_KERNEL, FID_FORMAT_STRING},
      {&slots[2], EXP_KERNEL, FID_TRACE_V},
      {&slots[3], 3, 0xF292D15B},
      {&slots[4], EXP_NATIVE_FILES, FID_PREPARE_FOLDER},
      {&slots[5], EXP_TIME, FID_CURRENT_TIME},
      {&slots[6], EXP_NAMES, FID_NORMALIZE_NAME},
      {&slots[7], EXP_KERNEL, FID_PREPARE_FOLDER},
      {nullptr, 0, 0},
  };
  // Rows that are not exported do not fail the call. Row 7 has a valid function id under the wrong
  // exporter, which shows that both parts of the key must match. The walk ends at the row whose
  // three fields are all zero.
  ASSERT_EQ(Root(root())->ResolveImportTable(root(), 0, table, PID_HV), errOK);
  for (int i : {0, 3, 7}) EXPECT_EQ(slots[i], sentinel) << "row " << i << " is not exported";
  for (int i : {1, 2, 4, 5, 6}) EXPECT_NE(slots[i], sentinel) << "row " << i;
  EXPECT_EQ(slots[2], Resolve<void*>(EXP_KERNEL, FID_TRACE_V)) << "both ways give one routine";

  void* out = sentinel;
  // A single import reports the unknown id, where the table form skips it in silence.
  EXPECT_EQ(Root(root())->ResolveImport(root(), &out, EXP_KERNEL, 0x3A37BB5B, 0), ERR_NOT_FOUND);
  EXPECT_EQ(out, sentinel);
  hOBJECT str = MakeString("x");
  EXPECT_EQ(Root(root())->ResolveImport(str, &out, EXP_KERNEL, FID_TRACE_V, 2),
            ERR_INVALID_PARAMETER)
      << "only on the root";
  EXPECT_EQ(Root(root())->ResolveImportTable(root(), 0, nullptr, PID_HV), ERR_INVALID_PARAMETER);
  EXPECT_EQ(ObjClose(str), errOK);
}

TEST_F(ImportsTest, FormatStringWritesAtMostSizeCharactersAndANul) {
  auto format = Resolve<tFormatString>(EXP_KERNEL, FID_FORMAT_STRING);
  ASSERT_NE(format, nullptr);
  char buf[64];
  // 19 characters of text and 2 digits make 21. The size is 63 for a 64-byte buffer because the
  // NUL is not counted in it.
  EXPECT_EQ(format(buf, 63, "%s%d", "cNP_HV_SAVED_STREAM", 10), 21);
  EXPECT_STREQ(buf, "cNP_HV_SAVED_STREAM10");
  // The n after %d is plain text: 19 + 1 + 1 = 21.
  EXPECT_EQ(format(buf, 63, "%s%dn", "cNP_HV_SAVED_STREAM", 0), 21);
  EXPECT_STREQ(buf, "cNP_HV_SAVED_STREAM0n");
  // With no zero byte left in the buffer, a length of 63 below proves that the NUL was written at
  // index 63.
  std::memset(buf, 'x', sizeof(buf));
  std::string long_text(100, 'a');
  // The result is the number of characters written, 63, and not the 100 that snprintf would
  // report.
  EXPECT_EQ(format(buf, 63, "%s", long_text.c_str()), 63);
  EXPECT_EQ(std::strlen(buf), 63u);
  // Even at size 0 the NUL is written, so the buffer needs at least one byte.
  EXPECT_EQ(format(buf, 0, "abc"), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(ImportsTest, CurrentTimeIsAFiletimeOfNow) {
  auto now = Resolve<tCurrentTime>(EXP_TIME, FID_CURRENT_TIME);
  ASSERT_NE(now, nullptr);
  // The bounds read the same clock at full resolution: time() reads the coarse clock, which
  // lags by up to a tick and once put "now" a few milliseconds past its second's end.
  auto filetime_now = [] {
    constexpr tDATETIME kEpoch = 116444736000000000ULL;
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // A FILETIME counts steps of 100 ns: 1.5 s adds 15,000,000.
    return kEpoch + static_cast<tDATETIME>(ts.tv_sec) * 10000000ULL +
           static_cast<tDATETIME>(ts.tv_nsec) / 100;
  };
  const tDATETIME before = filetime_now();
  tDATETIME t = 0;
  ASSERT_EQ(now(&t), errOK);
  const tDATETIME after = filetime_now();
  // Equality is allowed, as two readings can fall in the same 100 ns step.
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(now(nullptr), ERR_INVALID_PARAMETER);
}

TEST_F(ImportsTest, NormalizeNameTurnsBackslashesAndKeepsCaseAndLength) {
  auto normalize = Resolve<tNormalizeName>(EXP_NAMES, FID_NORMALIZE_NAME);
  ASSERT_NE(normalize, nullptr);
  char16_t wide[] = u"C:\\Dir\\File.TXT\u5c5c";  // U+5C5C has 0x5C bytes but is no backslash
  // The length is in bytes, and the 2 taken off are the closing NUL. A unit changes only when its
  // low byte is 0x5C and its high byte is 0, so U+5C5C stays.
  ASSERT_EQ(normalize(wide, sizeof(wide) - 2, CP_UNICODE), errOK);
  EXPECT_EQ(std::u16string(wide), u"C:/Dir/File.TXT\u5c5c");
  // The last byte, 0xFF, shows that bytes other than the backslash pass through unchanged.
  char narrow[] = "a\\B\\c\xff";
  ASSERT_EQ(normalize(narrow, sizeof(narrow) - 1, CP_NARROW), errOK);
  EXPECT_STREQ(narrow, "a/B/c\xff");
  char16_t copy[] = u"Same\\";
  char16_t again[] = u"Same\\";
  normalize(copy, sizeof(copy) - 2, CP_UNICODE);
  normalize(again, sizeof(again) - 2, CP_UNICODE);
  EXPECT_EQ(std::u16string(copy), std::u16string(again));
  EXPECT_EQ(normalize(narrow, 3, 1252), ERR_NOT_SUPPORTED);
}

TEST_F(ImportsTest, PrepareFolderMakesMissingLevelsPrivately) {
  auto prepare = Resolve<tPrepareFolder>(EXP_NATIVE_FILES, FID_PREPARE_FOLDER);
  ASSERT_NE(prepare, nullptr);
  // The trailing slash is dropped before the levels are made. Levels that exist already, such as
  // tmp() itself, answer mkdir with EEXIST and are passed over.
  std::string deep = tmp() + "/one/two/three/";
  hOBJECT str = MakeString(deep);
  ASSERT_EQ(prepare(str), errOK);
  struct stat st;
  for (const std::string& p : {tmp() + "/one", tmp() + "/one/two", tmp() + "/one/two/three"}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Each level is checked, because each is made by its own mkdir call.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_EQ(prepare(str), errOK) << "an existing folder is fine";
  EXPECT_EQ(ObjClose(str), errOK);

  std::ofstream(tmp() + "/file") << "x";
  hOBJECT blocked = MakeString(tmp() + "/file/sub");
  // mkdir on "file" gives EEXIST and is passed over; the next level then fails with ENOTDIR, which
  // becomes ERR_FAILED.
  EXPECT_LT(prepare(blocked), 0) << "a file in the way";
  EXPECT_EQ(ObjClose(blocked), errOK);
  EXPECT_EQ(prepare(nullptr), ERR_INVALID_PARAMETER);
}

TEST_F(ImportsTest, ImportRoutinesAreFaultPoints) {
  // Resolved before the faults are armed, because Resolve goes through ResolveImport, which is
  // made to fail below.
  auto now = Resolve<tCurrentTime>(EXP_TIME, FID_CURRENT_TIME);
  auto prepare = Resolve<tPrepareFolder>(EXP_NATIVE_FILES, FID_PREPARE_FOLDER);
  kernel().InjectFault("CurrentTime", 1, ERR_NOT_READY);
  kernel().InjectFault("PrepareFolder", 1, ERR_ACCESS_DENIED);
  kernel().InjectFault("ResolveImport", 1, ERR_UNEXPECTED);
  tDATETIME t = 0;
  EXPECT_EQ(now(&t), ERR_NOT_READY);
  EXPECT_EQ(t, 0u);
  // Null would otherwise give ERR_INVALID_PARAMETER, so this code shows that the fault is checked
  // before the argument.
  EXPECT_EQ(prepare(nullptr), ERR_ACCESS_DENIED);
  void* out = nullptr;
  EXPECT_EQ(Root(root())->ResolveImport(root(), &out, EXP_TIME, FID_CURRENT_TIME, 0),
            ERR_UNEXPECTED);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(now(&t), errOK);
}

}  // namespace
}  // namespace hv::kernel
