// Tracing: the format extensions, the exported TraceV and the sinks.

#include <cstdarg>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"
#include "kernel/trace.h"

namespace hv::kernel {
namespace {

// The trace routine as a module binds it.
tTraceV BoundTraceV(hOBJECT root) {
  // Goes through the root object's import lookup instead of calling TraceV, so the test covers the
  // routine a module really receives.
  void* fn = nullptr;
  EXPECT_EQ(Root(root)->ResolveImport(root, &fn, EXP_KERNEL, FID_TRACE_V, 2), errOK);
  return reinterpret_cast<tTraceV>(fn);
}

// The exported routine takes a va_list, so this wrapper builds one from ordinary arguments.
tERROR CallTrace(tTraceV fn, hOBJECT obj, tDWORD level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  tERROR e = fn(obj, level, fmt, args);
  va_end(args);
  return e;
}

// Returns null when the object cannot be created. EXPECT is used because ASSERT cannot be used in
// a function that returns a value. The caller closes the string.
hOBJECT MakeString(hOBJECT parent, const void* text, tCODEPAGE cp) {
  hOBJECT str = nullptr;
  EXPECT_EQ(ObjCreateQuick(parent, &str, IID_STRING, 0), errOK);
  if (str != nullptr) {
    EXPECT_EQ(Str(str)->ImportFromBuffer(str, nullptr, text, 0, cp, 0), errOK);
  }
  return str;
}

using TraceTest = hv::testing::KernelTest;

TEST_F(TraceTest, ExtensionsMixWithPrintfConversions) {
  // The id is the largest 64-bit value, so reading it with a narrower type would show.
  EXPECT_EQ(Format("hv\tLeave HVStorage::GetObject, id = %I64u, res = %terr",
                   18446744073709551615ULL, ERR_FAILED),
            "hv\tLeave HVStorage::GetObject, id = 18446744073709551615, res = ERR_FAILED");
  // Mixes argument types on purpose: a conversion that read the wrong type would upset those after
  // it.
  EXPECT_EQ(Format("%u|%s|%08x|%I64u|%terr|%d", 7u, "txt", 0xBEEFu, 5ULL, errOK, -3),
            "7|txt|0000beef|5|errOK|-3");
  struct Case {
    tERROR code;
    const char* text;
  };
  // The last two codes have no name. The 5 also shows that the hex form is padded to eight digits.
  for (const Case& c :
       {Case{ERR_NOT_FOUND, "ERR_NOT_FOUND"}, Case{WARN_EOF, "WARN_EOF"},
        Case{ERR_STRING_RANGE, "ERR_STRING_RANGE"},
        Case{static_cast<tERROR>(0x80001234), "0x80001234"}, Case{5, "0x00000005"}}) {
    EXPECT_EQ(Format("[%terr]", c.code), std::string("[") + c.text + "]");
  }
}

TEST_F(TraceTest, PrintfConversionsFollowTheUsualRules) {
  char expected[256];
  // The C library supplies the expected text, so the two argument lists must stay identical. The
  // 300 for %hhu checks that the value is narrowed to 44.
  std::snprintf(expected, sizeof(expected),
                "%-5d|%+d|%5.2f|%.3s|%*d|%-*d|%.*s|%lld|%zu|%lu|%hhu|%c|%%|%#x|%o|%e", 42, 7,
                3.14159, "abcdef", 6, 12, 4, 3, 2, "xyz", -9000000000LL, static_cast<size_t>(99),
                123456UL, 300, 'Q', 255u, 8u, 1.5e10);
  EXPECT_EQ(Format("%-5d|%+d|%5.2f|%.3s|%*d|%-*d|%.*s|%lld|%zu|%lu|%hhu|%c|%%|%#x|%o|%e", 42, 7,
                   3.14159, "abcdef", 6, 12, 4, 3, 2, "xyz", -9000000000LL, static_cast<size_t>(99),
                   123456UL, 300, 'Q', 255u, 8u, 1.5e10),
            expected);
  // The cast makes the null travel as a pointer; a bare 0 would be passed as an int.
  EXPECT_EQ(Format("%s and %I64x", static_cast<const char*>(nullptr), 0xABCDEF0123ULL),
            "(null) and abcdef0123");
  int untouched = 5;
  EXPECT_EQ(Format("a%nb", &untouched), "ab");
  EXPECT_EQ(untouched, 5) << "%n writes nothing";
  EXPECT_EQ(Format("100%"), "100%") << "an unfinished conversion stays as it is";
  EXPECT_EQ(Format("%y%d", 4), "%y4") << "an unknown conversion stays and takes no argument";
}

TEST_F(TraceTest, StringObjectsPrintTheirText) {
  // The last byte is not valid UTF-8 and must still come back unchanged, while the wide string
  // below is converted: U+00E9 becomes the bytes C3 A9.
  hOBJECT str = MakeString(root(), "caf\xc3\xa9 \xff", CP_NARROW);
  hOBJECT wide = MakeString(root(), u"w\u00e9", CP_UNICODE);
  EXPECT_EQ(Format("<%tstr> <%tstr> <%tstr>", str, wide, static_cast<hOBJECT>(nullptr)),
            "<caf\xc3\xa9 \xff> <w\xc3\xa9> <(null)>");
  EXPECT_EQ(Format("%tstr", root()), "(bad string)") << "not a string object";
  EXPECT_EQ(ObjClose(str), errOK);
  EXPECT_EQ(ObjClose(wide), errOK);
}

TEST_F(TraceTest, ExportedTraceVCapturesEveryLevelWithItsObject) {
  tTraceV trace = BoundTraceV(root());
  ASSERT_NE(trace, nullptr);
  hOBJECT str = MakeString(root(), "name", CP_NARROW);
  EXPECT_EQ(CallTrace(trace, str, 500, "hv\tEnter %tstr, id = %I64u", str, 12ULL), errOK);
  // Neither a null object nor level 0 keeps a line out of the capture.
  EXPECT_EQ(CallTrace(trace, nullptr, 0, "zero %terr", ERR_OUT_OF_OBJECT), errOK);
  EXPECT_EQ(CallTrace(trace, root(), 300, nullptr), ERR_INVALID_PARAMETER)
      << "never fails loudly, writes nothing";
  auto lines = kernel().TakeTrace();
  // Three calls leave two lines, because the null format was refused before anything was stored.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].obj, str);
  EXPECT_EQ(lines[0].level, 500u);
  EXPECT_EQ(lines[0].text, "hv\tEnter name, id = 12");
  EXPECT_EQ(lines[1].obj, nullptr);
  EXPECT_EQ(lines[1].level, 0u);
  EXPECT_EQ(lines[1].text, "zero ERR_OUT_OF_OBJECT");
  EXPECT_TRUE(kernel().TakeTrace().empty()) << "taken lines are gone";
  kernel().CaptureTrace(false);
  Trace(root(), 300, "not kept");
  EXPECT_TRUE(TraceTexts().empty());
  EXPECT_EQ(ObjClose(str), errOK);
}

class StderrTraceTest : public hv::testing::KernelTest {
 protected:
  Options KernelOptions() override {
    // Starting from the fixture's options keeps its capture on, which the last check of the test
    // relies on.
    Options o = KernelTest::KernelOptions();
    o.trace_to_stderr = true;
    o.trace_min = 100;
    o.trace_max = 300;
    return o;
  }
};

TEST_F(StderrTraceTest, StandardErrorGetsTheLevelWindowOnly) {
  ::testing::internal::CaptureStderr();
  // Levels 99 and 301 lie just outside the window, 100 and 300 on its bounds, which belong to it.
  Trace(root(), 99, "below");
  Trace(root(), 100, "low %u", 1u);
  Trace(root(), 300, "high %terr", ERR_FAILED);
  Trace(root(), 301, "above");
  // The window can move while the kernel runs: 300, printed a moment ago, is now left out and 500
  // gets through.
  kernel().SetTraceWindow(400, 500);
  Trace(root(), 300, "now outside");
  Trace(root(), 500, "now inside");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[100] low 1\n[300] high ERR_FAILED\n[500] now inside\n");
  EXPECT_EQ(TraceTexts().size(), 6u) << "the capture keeps every level";
}

}  // namespace
}  // namespace hv::kernel
