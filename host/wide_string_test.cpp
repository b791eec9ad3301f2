// WideString over a real kernel: growth, the invariants, and the transfers from and to host
// string objects and string properties.
#include "host/wide_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/testing/kernel_test.h"
#include "module/module_entry.h"

namespace hv {
namespace {

// The byte counts the module asked MemRealloc for while a spy is installed on the root.
std::vector<tDWORD> g_realloc_sizes;
// The table the root object had before the spy was installed. It is a global because SpyMemRealloc
// is a plain function, so only one ReallocSpy may live at a time.
const SystemTable* g_real_sys = nullptr;

// Forwards through the saved table: while the spy is installed, the root's own table leads back
// here and the call would never end. The size is recorded before forwarding, so a call that the
// kernel refuses counts too.
tERROR SpyMemRealloc(hOBJECT obj, void** out, void* old, tDWORD size) {
  g_realloc_sizes.push_back(size);
  return g_real_sys->MemRealloc(obj, out, old, size);
}

// Routes the root object's MemRealloc through SpyMemRealloc for the spy's life; everything
// else still goes to the kernel.
class ReallocSpy {
 public:
  // The whole table is copied and one entry replaced, so the other system calls still reach the
  // kernel's routines. The old pointer has to be saved before root_->sys is redirected.
  explicit ReallocSpy(hOBJECT root) : root_(root), table_(*root->sys) {
    g_real_sys = root->sys;
    g_realloc_sizes.clear();
    table_.MemRealloc = SpyMemRealloc;
    root_->sys = &table_;
  }
  // Puts the kernel's table back before table_ goes away with the spy; otherwise the root object
  // would point at dead memory.
  ~ReallocSpy() { root_->sys = g_real_sys; }

 private:
  hOBJECT root_;
  SystemTable table_;
};

// Takes m_nLength units instead of stopping at a NUL, so a terminator or an embedded NUL wrongly
// counted into the length shows up in a comparison.
std::u16string TextOf(const WideString& s) { return std::u16string(s.Text(), s.m_nLength); }

// Loads the module first, because WideString allocates from the root object that the module holds.
// Each test gets an empty buffer and a string object that serves both as a source of text and as
// the carrier of a text property.
class WideStringTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    tERROR result = ERR_UNEXPECTED;
    bool ok = false;
    kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
    ASSERT_TRUE(ok);
    // The type bits of 0x900000 are 9, a text type, so LoadFromProp accepts the id that comes
    // back.
    ASSERT_EQ(Root(root())->RegisterCustomProperty(root(), &text_prop_, "wide string test text",
                                                   0x900000),
              errOK);
    ASSERT_EQ(ObjCreateQuick(root(), &holder_, IID_STRING, PID_ANY), errOK);
  }
  void TearDown() override {
    // WideString has no destructor, so the fixture frees the buffer itself, and does so before the
    // base class tears down the kernel whose memory it uses.
    buffer_.Free();
    if (holder_ != nullptr) ObjClose(holder_);
    KernelTest::TearDown();
  }

  // A buffer holding text (Reserve of its length, then the units).
  void Fill(WideString& s, const std::u16string& text) {
    // On a fresh buffer the text must not be empty: Reserve(0) allocates nothing, and the
    // terminator below would be written through a null pointer.
    ASSERT_EQ(s.Reserve(static_cast<tDWORD>(text.size())), errOK);
    std::copy(text.begin(), text.end(), s.m_pData);
    s.m_nLength = static_cast<tDWORD>(text.size());
    s.m_pData[s.m_nLength] = 0;
  }

  void SetTextProp(const std::u16string& text) {
    ASSERT_EQ(PropSetStr(holder_, nullptr, text_prop_, text.c_str(), 0, CP_UNICODE), errOK);
  }

  // The braces matter: the struct gives its fields no initial values, and its methods rely on all
  // three starting as zero.
  WideString buffer_{};
  tPROPID text_prop_ = 0;
  hOBJECT holder_ = nullptr;  // a string object, carrying the test's text property
};

TEST_F(WideStringTest, ReserveAllocatesExactlyFirstAndThenHalfAgainOfTheRequest) {
  struct Case {
    tDWORD initial;  // capacity before (0: fresh buffer)
    tDWORD request;
    tDWORD capacity;  // after
    tDWORD bytes;     // asked of MemRealloc, 0 if it must not be called
  };
  // The bytes are 2 * capacity + 2. A fresh buffer asked for 5 gets 5 units, 12 bytes; capacity 1
  // asked for 2 grows to 2 + 1 = 3 units, 8 bytes. Requests for 8 or 10 units fit a capacity of 10
  // and must not reach the host.
  const Case cases[] = {
      {0, 5, 5, 12}, {10, 11, 16, 34}, {10, 8, 10, 0}, {10, 10, 10, 0}, {1, 2, 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.initial << " then " << c.request);
    WideString s{};
    if (c.initial != 0) {
      ASSERT_EQ(s.Reserve(c.initial), errOK);
    }
    ASSERT_EQ(s.m_nCapacity, c.initial);
    {
      // Installed only after the initial Reserve, so the list holds just the sizes of the call
      // under test. The inner block ends the spy before Free runs.
      ReallocSpy spy(root());
      EXPECT_EQ(s.Reserve(c.request), errOK);
      if (c.bytes == 0) {
        EXPECT_TRUE(g_realloc_sizes.empty());
      } else {
        EXPECT_EQ(g_realloc_sizes, std::vector<tDWORD>{c.bytes});
      }
    }
    EXPECT_EQ(s.m_nCapacity, c.capacity);
    EXPECT_NE(s.m_pData, nullptr);
    s.Free();
  }
}

TEST_F(WideStringTest, ReserveFailureKeepsTheBufferAsItWas) {
  Fill(buffer_, u"abcd");
  char16_t* before = buffer_.m_pData;
  // Set after Fill, so that the fault hits the growth and not the first allocation.
  kernel().InjectFault("MemRealloc", 1, ERR_FAILED);
  EXPECT_EQ(buffer_.Reserve(40), ERR_FAILED);
  EXPECT_EQ(buffer_.m_pData, before);
  EXPECT_EQ(buffer_.m_nCapacity, 4u);
  EXPECT_EQ(TextOf(buffer_), u"abcd");
}

TEST_F(WideStringTest, ReserveRefusesASizeTheHostCannotBeAskedFor) {
  ReallocSpy spy(root());
  // This needs 2 * 0x80000000 + 2 = 0x100000002 bytes. Cut to 32 bits that would be 2, a tiny
  // block for a huge capacity, so the request has to be refused before the host is called.
  EXPECT_EQ(buffer_.Reserve(0x80000000u), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(g_realloc_sizes.empty());
  EXPECT_EQ(buffer_.m_pData, nullptr);
  EXPECT_EQ(buffer_.m_nCapacity, 0u);
}

TEST_F(WideStringTest, ClearKeepsTheAllocationAndAllocatesNothingWhenEmpty) {
  // Clearing a buffer that has no allocation must not create one just to hold a terminator.
  const size_t blocks = kernel().LiveBlocks();
  EXPECT_EQ(buffer_.Clear(), errOK);
  EXPECT_EQ(buffer_.m_pData, nullptr);
  EXPECT_EQ(kernel().LiveBlocks(), blocks);

  Fill(buffer_, u"text");
  char16_t* data = buffer_.m_pData;
  EXPECT_EQ(buffer_.Clear(), errOK);
  EXPECT_EQ(buffer_.m_nLength, 0u);
  EXPECT_EQ(buffer_.m_pData, data);
  EXPECT_EQ(buffer_.m_pData[0], 0);
  EXPECT_EQ(buffer_.m_nCapacity, 4u);
}

TEST_F(WideStringTest, CheckRangeResolvesTheWholeRange) {
  Fill(buffer_, u"hello");
  struct Case {
    tDWORD start, count;
    bool inside;
    tDWORD resolved;
  };
  // The text has 5 units. Start 5 is the end of the text and still inside, with 0 units left;
  // start 6 is outside, and its count stays unresolved. From 3, two units end exactly at 5, while
  // three would end at 6. The last row shows that a huge start fails even with a count of 0.
  const Case cases[] = {
      {0, STR_RANGE_ALL, true, 5},
      {2, STR_RANGE_ALL, true, 3},
      {5, STR_RANGE_ALL, true, 0},
      {6, STR_RANGE_ALL, false, STR_RANGE_ALL},
      {3, 2, true, 2},
      {3, 3, false, 3},
      {0xFFFFFFFFu, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ", " << c.count);
    tDWORD count = c.count;
    EXPECT_EQ(buffer_.CheckRange(c.start, count), c.inside);
    EXPECT_EQ(count, c.resolved);
  }
}

TEST_F(WideStringTest, TrimAtNulCutsAtTheFirstNulAndTerminates) {
  struct Case {
    std::u16string units;
    tDWORD length;
  };
  // The lengths are given explicitly because a plain literal would end at its first NUL.
  const Case cases[] = {
      {std::u16string(u"ab\0cd", 5), 2},
      {std::u16string(u"\0abc", 4), 0},
      {u"abc", 3},
  };
  for (const Case& c : cases) {
    WideString s{};
    ASSERT_EQ(s.Reserve(8), errOK);
    // Covers the 8 units and the terminator unit with a non-zero value. For "abc" the unit at
    // index 3 therefore becomes NUL only if TrimAtNul writes it.
    std::fill(s.m_pData, s.m_pData + 9, u'x');
    std::copy(c.units.begin(), c.units.end(), s.m_pData);
    s.m_nLength = static_cast<tDWORD>(c.units.size());
    s.TrimAtNul();
    EXPECT_EQ(s.m_nLength, c.length);
    EXPECT_EQ(s.m_pData[s.m_nLength], 0) << "terminated at the new length";
    s.Free();
  }
}

TEST_F(WideStringTest, LoadFromPropReadsTheTextWithoutItsTerminator) {
  SetTextProp(u"hello world");
  // The buffer is fresh, so the first read only learns the size, 24 bytes. Reserve then makes room
  // for 12 units, the second read fills them, and trimming drops the terminator from the length.
  EXPECT_EQ(buffer_.LoadFromProp(holder_, text_prop_), errOK);
  EXPECT_EQ(TextOf(buffer_), u"hello world");
  EXPECT_EQ(buffer_.m_pData[buffer_.m_nLength], 0);
  EXPECT_LE(buffer_.m_nLength, buffer_.m_nCapacity);
}

TEST_F(WideStringTest, LoadFromPropGrowsAShortBufferAndReadsAgain) {
  Fill(buffer_, u"ab");         // capacity 2: room for 4 bytes and a terminator
  SetTextProp(u"hello world");  // 24 bytes with its terminator
  EXPECT_EQ(buffer_.LoadFromProp(holder_, text_prop_), errOK);
  EXPECT_EQ(TextOf(buffer_), u"hello world");
  EXPECT_EQ(buffer_.m_nCapacity, 18u) << "12 units asked, grown by half again";

  // A shorter value read into the grown buffer replaces the text whole.
  SetTextProp(u"hi");
  // The 6 bytes of "hi" and its terminator fit the 36 offered, so one read is enough. Units of the
  // longer text remain behind the new terminator, and the length must exclude them.
  EXPECT_EQ(buffer_.LoadFromProp(holder_, text_prop_), errOK);
  EXPECT_EQ(TextOf(buffer_), u"hi");
  EXPECT_EQ(buffer_.m_nCapacity, 18u);
}

TEST_F(WideStringTest, LoadFromPropStopsAtAnEmbeddedNul) {
  // The string object keeps its texts in UTF-16: these are the value's bytes as they are.
  const char16_t raw[] = u"ab\0cd";  // five units and a terminator
  // PropSet gets the full 12 bytes, so the units after the middle NUL are stored too. The load
  // first sees a length of 6 and then cuts it to 2.
  ASSERT_EQ(PropSet(holder_, nullptr, text_prop_, raw, sizeof(raw)), errOK);
  EXPECT_EQ(buffer_.LoadFromProp(holder_, text_prop_), errOK);
  EXPECT_EQ(TextOf(buffer_), u"ab");
}

TEST_F(WideStringTest, LoadFromPropOfNoObjectOrTheWrongTypeOrNoValue) {
  Fill(buffer_, u"kept");
  // The type is checked before the host is asked, which is why the old text survives here, unlike
  // after a failed read.
  EXPECT_EQ(buffer_.LoadFromProp(holder_, PROP_SIZE_Q), ERR_INVALID_PARAMETER);
  EXPECT_EQ(TextOf(buffer_), u"kept") << "a refused type leaves the buffer alone";

  EXPECT_EQ(buffer_.LoadFromProp(nullptr, text_prop_), errOK);
  EXPECT_EQ(buffer_.m_nLength, 0u);

  EXPECT_LT(buffer_.LoadFromProp(holder_, text_prop_), 0) << "the property was never set";
  // After a failed read the text means nothing, so only the bound on the length is checked.
  EXPECT_LE(buffer_.m_nLength, buffer_.m_nCapacity);
}

TEST_F(WideStringTest, StringObjectsInAndOut) {
  const std::u16string text = u"C:\\folder\\file.txt";
  // The text is 18 units, so 36 bytes are passed, without a terminator.
  ASSERT_EQ(Str(holder_)->ImportFromBuffer(holder_, nullptr, text.c_str(),
                                           static_cast<tDWORD>(2 * text.size()), CP_UNICODE, 0),
            errOK);
  EXPECT_EQ(buffer_.LoadFromStringObj(holder_), errOK);
  EXPECT_EQ(TextOf(buffer_), text);
  EXPECT_EQ(buffer_.m_pData[buffer_.m_nLength], 0);

  hOBJECT other = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &other, IID_STRING, PID_ANY), errOK);
  EXPECT_EQ(buffer_.StoreToStringObj(other), errOK);
  tDWORD size = 0;
  char16_t back[64] = {};
  ASSERT_GE(Str(other)->ExportToBuffer(other, &size, STR_RANGE_ALL, back, sizeof(back), CP_UNICODE,
                                       STR_FLAG_WITH_TERMINATOR),
            0);
  EXPECT_EQ(std::u16string(back), text);

  // An empty buffer with no allocation stores an empty text.
  WideString empty{};
  // The object still holds the path stored above, so reading back an empty text shows that the
  // store replaced it and did not skip an empty source.
  EXPECT_EQ(empty.StoreToStringObj(other), errOK);
  EXPECT_EQ(buffer_.LoadFromStringObj(other), errOK);
  EXPECT_EQ(buffer_.m_nLength, 0u);
  ObjClose(other);

  EXPECT_EQ(buffer_.StoreToStringObj(nullptr), ERR_INVALID_PARAMETER);
  // Gives the buffer some text first, so that the length of 0 below comes from loading the null
  // object.
  Fill(buffer_, u"x");
  EXPECT_EQ(buffer_.LoadFromStringObj(nullptr), errOK);
  EXPECT_EQ(buffer_.m_nLength, 0u);
}

TEST_F(WideStringTest, NormalizeUsesTheHostRoutineBoundOnce) {
  Fill(buffer_, u"dir\\sub\\File.TXT");
  kernel().ClearFaults();
  buffer_.Normalize();
  const std::u16string once = TextOf(buffer_);
  // Only the separators change; the capital letters stay. A second pass over the normalised text
  // must change nothing.
  EXPECT_EQ(once, u"dir/sub/File.TXT");
  EXPECT_EQ(buffer_.m_nLength, 16u) << "normalising keeps the length";
  buffer_.Normalize();
  EXPECT_EQ(TextOf(buffer_), once);
  EXPECT_EQ(kernel().CallCount("ResolveImport"), 1u) << "the routine is bound on first use only";
}

TEST_F(WideStringTest, NormalizeWithoutTheHostRoutineLeavesTheText) {
  Fill(buffer_, u"a\\b");
  // Makes the first lookup of the routine fail. Normalize reports no error, so the unchanged text
  // is the only sign of it.
  kernel().InjectFault("ResolveImport", 1, ERR_NOT_FOUND);
  buffer_.Normalize();
  EXPECT_EQ(TextOf(buffer_), u"a\\b");
  buffer_.Normalize();  // the slot stayed empty: bound now
  EXPECT_EQ(TextOf(buffer_), u"a/b");
}

TEST_F(WideStringTest, FreeReleasesTheBlockAndZeroesTheBuffer) {
  // Loading the module and creating the string object may leave blocks of their own, so the count
  // is compared with this starting value and not with zero.
  const size_t blocks = kernel().LiveBlocks();
  Fill(buffer_, u"some text");
  EXPECT_EQ(kernel().LiveBlocks(), blocks + 1);
  buffer_.Free();
  EXPECT_EQ(kernel().LiveBlocks(), blocks);
  EXPECT_EQ(buffer_.m_pData, nullptr);
  EXPECT_EQ(buffer_.m_nLength, 0u);
  EXPECT_EQ(buffer_.m_nCapacity, 0u);
  buffer_.Free();  // nothing allocated: nothing happens
  EXPECT_EQ(kernel().LiveBlocks(), blocks);
}

}  // namespace
}  // namespace hv
