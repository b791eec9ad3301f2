// The compact stream list over hand-built system buffers, the check of lists taken from
// outside, the name helpers and the Win32 error mapping.
#include "streams/stream_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/testing/kernel_test.h"
#include "streams/stream_names.h"

namespace hv {
namespace {

// One system record: its raw name (":name:$DATA" and the like) and its size.
struct SysRecord {
  std::u16string name;
  tLONGLONG size;
};

// A system chain laid out as the system lays it out: records 8-byte aligned, each
// NextEntryOffset the distance to the next, 0 in the last, the last one ending right behind
// its name. A name that runs past the block keeps its length; only the bytes that fit are
// written.
std::vector<tBYTE> Chain(const std::vector<SysRecord>& records) {
  // The filler is not zero, so the zero terminator and padding that ExpectList checks must come
  // from CompactStreamList itself, not from untouched block bytes.
  std::vector<tBYTE> block(kStreamQueryBufferSize, 0xEE);
  tDWORD at = 0;
  tDWORD previous = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    // Only a following record rounds the position up and writes the link back into the record
    // before it. The last record therefore keeps the link 0 from its header and gets no padding:
    // for ":a:$DATA" and "::$DATA" the second record starts at 40 and ends at 78.
    if (i != 0) {
      at = RoundUp8(at);
      tDWORD next = at - previous;
      std::memcpy(&block[previous], &next, 4);
    }
    // The allocation size is the size plus 7, so ExpectList would notice the two fields being
    // swapped or one being copied into both.
    StreamRecord header = {0, static_cast<tDWORD>(2 * records[i].name.size()), records[i].size,
                           records[i].size + 7};
    std::memcpy(&block[at], &header, sizeof(header));
    // The header itself must fit in the block: with less than 24 bytes left the unsigned
    // subtraction would wrap and the copy would run out of the vector. Only the name may overrun.
    const size_t fits =
        std::min<size_t>(header.StreamNameLength, block.size() - at - kStreamRecordHeader);
    std::memcpy(&block[at + kStreamRecordHeader], records[i].name.data(), fits);
    previous = at;
    at += kStreamRecordHeader + header.StreamNameLength;
  }
  return block;
}

std::u16string Repeat(char16_t c, size_t n) { return std::u16string(n, c); }
std::u16string Data(const std::u16string& name) { return u":" + name + u":$DATA"; }

// What a compact record must hold.
struct Expected {
  std::u16string name;
  // Header, name, terminator and padding together. For "abcd" that is 24 + round-up(8 + 2, 8) =
  // 40. It is also the link expected in each record but the last.
  tDWORD length;  // bytes of the record
  tLONGLONG size;
};

// One chain and the list it must turn into. The patch runs on the finished bytes, so its offsets
// are those of Chain's layout.
struct CompactCase {
  const char* label;
  std::vector<SysRecord> records;
  std::vector<Expected> expected;
  std::function<void(std::vector<tBYTE>&)> patch = nullptr;  // spoils the chain
};

// Hands chains to CompactStreamList in host memory and compares the resulting list byte by byte.
// The list left by Compact belongs to root(), and the test has to free it.
class CompactStreamListTest : public hv::testing::KernelTest {
 protected:
  // Runs CompactStreamList over a host block holding bytes.
  void Compact(const std::vector<tBYTE>& bytes, tBYTE** list, tDWORD* size, tDWORD* count) {
    // CompactStreamList takes the block over and either frees or reallocates it, so it needs one
    // from MemAlloc on the same owner; the vector's own memory would not do.
    void* block = nullptr;
    ASSERT_EQ(MemAlloc(root(), &block, kStreamQueryBufferSize), errOK);
    std::memcpy(block, bytes.data(), kStreamQueryBufferSize);
    CompactStreamList(root(), static_cast<tBYTE*>(block), list, size, count);
  }

  void ExpectList(const tBYTE* list, tDWORD size, tDWORD count,
                  const std::vector<Expected>& expected) {
    // The list size is the sum of the whole records, the last one's padding included, although
    // that record's link is 0.
    tDWORD total = 0;
    for (const Expected& e : expected) total += e.length;
    ASSERT_EQ(size, total);
    ASSERT_EQ(count, expected.size());
    // A list without records has no block, so the check must stop here before anything is read
    // through the pointer.
    if (expected.empty()) {
      EXPECT_EQ(list, nullptr);
      return;
    }
    ASSERT_NE(list, nullptr);
    tDWORD at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      const auto* record = reinterpret_cast<const StreamRecord*>(list + at);
      const Expected& e = expected[i];
      EXPECT_EQ(record->NextEntryOffset, i + 1 == expected.size() ? 0u : e.length);
      EXPECT_EQ(record->StreamNameLength, 2 * e.name.size());
      EXPECT_EQ(record->StreamSize, e.size);
      EXPECT_EQ(record->StreamAllocationSize, e.size + 7);
      EXPECT_EQ(std::u16string(StreamName(record), e.name.size()), e.name);
      // The terminator and the padding up to the record's end are zeros.
      for (tDWORD b = kStreamRecordHeader + 2 * e.name.size(); b < e.length; ++b)
        ASSERT_EQ(list[at + b], 0) << "byte " << b;
      at += e.length;
    }
  }
};

TEST_F(CompactStreamListTest, TurnsSystemRecordsIntoCompactOnes) {
  // A first record of 24 + 32016 bytes leaves 728 bytes of the block: room for a last record
  // of 24 + 704 bytes, the name ":" + 345 units + ":$DATA".
  const std::u16string big = Repeat(u'a', 16001);  // ":" + 16001 + ":$DATA" = 32016 bytes
  // 32002 name bytes plus the terminator make 32004, padded to 32008, so the compact record takes
  // 32032 bytes against 32040 in the system's form.
  const tDWORD big_length = 24 + RoundUp8(2 * 16001 + 2);
  // The first case shows the sizes: ":a:$DATA" takes 24 + 16 = 40 bytes and shrinks to 24 + 8 =
  // 32, "::$DATA" vanishes, and "bcd" with its terminator fills exactly 8 bytes, again 32. In the
  // case with "DATA" behind the unnamed stream, the 40 bytes freed by the dropped record give the
  // grown name room; without them the chain ends before it.
  const std::vector<CompactCase> cases = {
      {"named, unnamed, named",
       {{Data(u"a"), 5}, {u"::$DATA", 100}, {Data(u"bcd"), 6}},
       {{u"a", 32, 5}, {u"bcd", 32, 6}}},
      {"only the unnamed stream", {{u"::$DATA", 100}}, {}},
      {"name lengths of four, three and one units",
       {{Data(u"abcd"), 1}, {Data(u"abc"), 2}, {Data(u"x"), 3}},
       {{u"abcd", 40, 1}, {u"abc", 32, 2}, {u"x", 32, 3}}},
      {"the suffix in any case, a bare suffix, another type",
       {{u":x:$data", 1}, {u":$DATA", 2}, {u":y:$DaTa", 3}, {u":n:$EA", 4}},
       {{u"x", 32, 1}, {u"y", 32, 3}, {u"n:$EA", 40, 4}}},
      {"names shorter than the suffix keep all they have",
       {{u"::$DATA", 9}, {u"DATA", 1}, {u":ab", 2}},
       {{u"DATA", 40, 1}, {u"ab", 32, 2}}},
      // Rewritten in place, "DATA" (40 bytes compact, 32 in the system's form) would overwrite
      // the record after it before that one is read.
      {"a name that would grow past the records after it ends the chain before it",
       {{u"DATA", 1}, {u":ab", 2}},
       {}},
      {"the unnamed stream reported last",
       {{Data(u"first"), 1}, {Data(u"second"), 2}, {u"::$DATA", 3}},
       {{u"first", 40, 1}, {u"second", 40, 2}}},
      {"a last record that ends at the block's last byte is kept",
       {{Data(big), 1}, {Data(Repeat(u'b', 345)), 2}},
       {{big, big_length, 1}, {Repeat(u'b', 345), 24 + 696, 2}}},
      {"a last record that ends one unit before it is kept",
       {{Data(big), 1}, {Data(Repeat(u'b', 344)), 2}},
       {{big, big_length, 1}, {Repeat(u'b', 344), 24 + 696, 2}}},
      {"a last record whose name runs one unit past the block is left out",
       {{Data(big), 1}, {Data(Repeat(u'b', 346)), 2}},
       {{big, big_length, 1}}},
      {"a link past the block's end ends the chain after its record",
       {{Data(big), 1}, {Data(Repeat(u'b', 340)), 2}},
       {{big, big_length, 1}},
       [](std::vector<tBYTE>& block) {
         // 40000 is a multiple of 8 and steps past the first record's 32040 bytes, so that record
         // is still taken and only the walk stops. A link failing either test would cost the
         // record itself.
         tDWORD past = 40000;
         std::memcpy(&block[0], &past, 4);
       }},
      {"a link that does not step past its record ends the chain before it",
       {{Data(u"a"), 1}, {Data(u"b"), 2}, {Data(u"c"), 3}},
       {{u"a", 32, 1}},
       [](std::vector<tBYTE>& block) {
         // The second record needs a link of at least 24 + 16 = 40. With 8 the record carrying the
         // link is dropped too, not just the one behind it.
         tDWORD bad = 8;
         std::memcpy(&block[40], &bad, 4);  // the second record starts at 40
       }},
      {"a link to a place that is not 8-byte aligned ends the chain before it",
       {{Data(u"a"), 1}, {Data(u"b"), 2}, {Data(u"c"), 3}},
       {{u"a", 32, 1}},
       [](std::vector<tBYTE>& block) {
         // 44 passes the minimum of 40, so only the alignment test can refuse it.
         tDWORD misaligned = 44;  // past the second record's name, but not a multiple of 8
         std::memcpy(&block[40], &misaligned, 4);
       }},
      {"a name running past the buffer ends the chain before it",
       {{Data(u"a"), 1}, {Data(u"b"), 2}},
       {{u"a", 32, 1}},
       [](std::vector<tBYTE>& block) {
         // The length is even, so it gets past the odd-length test and is refused for exceeding
         // the 32704 bytes left behind the header at 40.
         tDWORD huge = 0x7FFFFFFE;
         std::memcpy(&block[40 + 4], &huge, 4);
       }},
  };
  for (const CompactCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<tBYTE> bytes = Chain(c.records);
    if (c.patch) c.patch(bytes);
    // All three outputs start out wrong for an empty list, so the cases that expect none prove
    // that CompactStreamList sets each of them.
    tBYTE* list = reinterpret_cast<tBYTE*>(1);
    tDWORD size = 1, count = 1;
    Compact(bytes, &list, &size, &count);
    ExpectList(list, size, count, c.expected);
    MemFree(root(), list);
  }
  EXPECT_EQ(kernel().LiveBlocks(), 0u) << "the block is the list or is freed";
}

TEST_F(CompactStreamListTest, EveryStreamOfAChainAroundTheBlockSizeIsKept) {
  // The unnamed stream (40 bytes), then 74 records of 440 bytes (":" + 201 units + ":$DATA"),
  // end at 32600; a last name of 65 units (24 + 144 bytes) fills the block to its last byte.
  struct Case {
    const char* label;
    size_t last_units;  // 0: no last record
    // Streams that must survive; the unnamed one is never among them.
    tDWORD streams;
  };
  const std::vector<Case> cases = {
      {"74 streams, well within the block", 0, 74},
      {"75 streams ending one unit before the block's end", 64, 75},
      {"75 streams filling the block exactly", 65, 75},
      {"a 75th name running one unit past the block", 66, 74},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<SysRecord> records = {{u"::$DATA", 100}};
    std::vector<Expected> expected;
    // The last letter changes every 26 names, so all 74 names differ, as do their sizes. A record
    // overwritten before it was read, or listed out of order, would show.
    for (int i = 0; i < 74; ++i) {
      std::u16string name =
          Repeat(static_cast<char16_t>(u'a' + i % 26), 200) + static_cast<char16_t>(u'A' + i / 26);
      records.push_back({Data(name), i + 1});
      // 402 name bytes and the terminator pad to 408, which makes 432 bytes per record against 440
      // in the chain.
      expected.push_back({name, 24 + RoundUp8(2 * 201 + 2), i + 1});
    }
    if (c.last_units != 0) {
      records.push_back({Data(Repeat(u'z', c.last_units)), 75});
      expected.push_back({Repeat(u'z', c.last_units), 24 + RoundUp8(2 * c.last_units + 2), 75});
    }
    // Drops the 75th entry where its name overruns the block; in the other cases the length
    // already matches.
    expected.resize(c.streams);
    tBYTE* list = nullptr;
    tDWORD size = 0, count = 0;
    Compact(Chain(records), &list, &size, &count);
    ExpectList(list, size, count, expected);
    MemFree(root(), list);
  }
  EXPECT_EQ(kernel().LiveBlocks(), 0u);
}

TEST_F(CompactStreamListTest, AFailedShrinkKeepsTheListInTheLargerBlock) {
  // The shrink is the one MemRealloc call of CompactStreamList. When it fails, the list stays in
  // the original block while the reported size is still 64, the bytes in use.
  kernel().InjectFault("MemRealloc", 1, ERR_FAILED);
  tBYTE* list = nullptr;
  tDWORD size = 0;
  // Passing no count is allowed, so the number of records is given to ExpectList by hand below.
  Compact(Chain({{Data(u"a"), 5}, {u"::$DATA", 1}, {Data(u"bcd"), 6}}), &list, &size, nullptr);
  EXPECT_EQ(kernel().CallCount("MemRealloc"), 1u);
  ExpectList(list, size, 2, {{u"a", 32, 5}, {u"bcd", 32, 6}});
  MemFree(root(), list);
}

// Lists that come from outside (a value anyone may set on an IO) are checked before use.
TEST_F(CompactStreamListTest, CheckStreamListRefusesListsThatAreNotWellFormed) {
  tBYTE* list = nullptr;
  tDWORD size = 0;
  Compact(Chain({{Data(u"a"), 5}, {Data(u"bcd"), 6}}), &list, &size, nullptr);
  ASSERT_EQ(size, 64u);
  // A copy outside host memory lets each case below spoil a fresh list.
  std::vector<tBYTE> good(list, list + size);
  MemFree(root(), list);

  tDWORD count = 0;
  ASSERT_TRUE(CheckStreamList(good.data(), size, &count));
  EXPECT_EQ(count, 2u);

  struct Spoiled {
    const char* label;
    std::function<void(std::vector<tBYTE>&)> spoil;
    // The size told to the check, which may be less than the 64 bytes that are there.
    tDWORD size;
  };
  // The first record starts at 0 and the second at 32; in each the link is at +0, the name length
  // at +4 and the name at +24. Single-byte writes change the low byte of a little-endian field.
  // Cut to 60 bytes, the second record has 4 bytes of room for a 6-byte name. A link of 8 is below
  // the minimum of 24 + 2 + 2 = 28, and 72 exceeds the 64 bytes of the list.
  const std::vector<Spoiled> spoiled = {
      {"cut short", [](std::vector<tBYTE>&) {}, 60},
      {"empty", [](std::vector<tBYTE>&) {}, 0},
      {"a link inside its own record", [](std::vector<tBYTE>& b) { b[0] = 8; }, 64},
      {"a link past the end", [](std::vector<tBYTE>& b) { b[0] = 72; }, 64},
      {"an odd name length", [](std::vector<tBYTE>& b) { b[4] = 3; }, 64},
      {"an empty name", [](std::vector<tBYTE>& b) { b[4] = 0; }, 64},
      {"no terminator", [](std::vector<tBYTE>& b) { b[26] = 'x'; }, 64},
      {"a name with a slash", [](std::vector<tBYTE>& b) { b[24 + 32 + 2] = '/'; }, 64},
      {"a name of two dots",
       [](std::vector<tBYTE>& b) {
         // The name "bcd" becomes two units, so its terminator moves to +28, where the "d" was.
         // With that unit zeroed, only the name check is left to refuse the record.
         b[32 + 4] = 4;
         b[32 + 24] = '.', b[32 + 26] = '.', b[32 + 28] = 0;
       },
       64},
  };
  for (const Spoiled& s : spoiled) {
    SCOPED_TRACE(s.label);
    std::vector<tBYTE> bytes = good;
    s.spoil(bytes);
    EXPECT_FALSE(CheckStreamList(bytes.data(), s.size, &count));
  }
}

TEST(StreamNamesTest, SameNameComparesUnitsOrLetterCase) {
  struct Pair {
    std::u16string a, b;
    bool exact, ignoring_case;
  };
  const Pair pairs[] = {
      {u"alpha", u"alpha", true, true},
      {u"alpha", u"ALPHA", false, true},
      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", false, true},  // é / É
      {u"\u0142", u"\u0141", false, true},                // ł / Ł
      {u"\u0434\u0430", u"\u0414\u0410", false, true},    // да / ДА
      {u"a", u"b", false, false},
      {u"ab", u"a", false, false},
      {u"a:", u"a;", false, false},
  };
  for (const Pair& p : pairs) {
    // Narrowing the units garbles letters outside Latin-1, which matters only for the trace label.
    SCOPED_TRACE(std::string(p.a.begin(), p.a.end()));
    auto units = [](const std::u16string& s) { return static_cast<tDWORD>(s.size()); };
    EXPECT_EQ(SameName(p.a.data(), units(p.a), p.b.data(), units(p.b), false), p.exact);
    EXPECT_EQ(SameName(p.a.data(), units(p.a), p.b.data(), units(p.b), true), p.ignoring_case);
  }
}

TEST_F(CompactStreamListTest, FindStreamPrefersTheExactSpelling) {
  tBYTE* list = nullptr;
  tDWORD size = 0;
  Compact(Chain({{Data(u"Data"), 1}, {Data(u"data"), 2}}), &list, &size, nullptr);
  ASSERT_NE(list, nullptr);
  // The result points into the list, so the list must outlive every lookup and is freed last.
  auto find = [&](const std::u16string& name) {
    return FindStream(list, size, name.data(), static_cast<tDWORD>(name.size()));
  };
  ASSERT_NE(find(u"data"), nullptr);
  EXPECT_EQ(find(u"data")->StreamSize, 2) << "the exact spelling, not the first case-blind match";
  EXPECT_EQ(find(u"Data")->StreamSize, 1);
  ASSERT_NE(find(u"DATA"), nullptr);
  EXPECT_EQ(find(u"DATA")->StreamSize, 1) << "without an exact one, the first case-blind match";
  EXPECT_EQ(find(u"dat"), nullptr);
  MemFree(root(), list);
}

TEST(StreamNamesTest, StreamNamesPassThePlatformsCheck) {
  struct Name {
    std::u16string name;
    bool accepted;
  };
  // The name with an embedded zero is built with an explicit length, since a plain literal would
  // end at the zero and pass as "a". The last entry is a lone surrogate, which has no UTF-8 form.
  const Name names[] = {
      {u"s", true},
      {u"Zone.Identifier", true},
      {u"back\\slash", true},  // an ordinary character of a Linux name
      {Repeat(u'x', 255), true},
      {Repeat(u'x', 256), false},
      {u"", false},
      {u".", false},
      {u"..", false},
      {u"a/b", false},
      {u"../../x", false},
      {u"a:b", false},
      {u"s:$DATA", false},
      {std::u16string(u"a\0b", 3), false},
      {std::u16string(1, static_cast<char16_t>(0xD800)), false},  // no byte form
  };
  for (const Name& n : names) {
    SCOPED_TRACE(std::string(n.name.begin(), n.name.end()));
    EXPECT_EQ(StreamNameAcceptable(n.name.data(), static_cast<tDWORD>(n.name.size())), n.accepted);
  }
}

TEST(MapWin32ErrorTest, MapsTheThreeKnownErrorsAndNothingElse) {
  // The plain numbers tie the mapping to the Win32 values for file not found, path not found and
  // access denied.
  EXPECT_EQ(MapWin32Error(2), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(MapWin32Error(3), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(MapWin32Error(5), ERR_ACCESS_DENIED);
  // 4 lies between the mapped values, and 80 and 183 are the "already exists" errors. Even 0,
  // success, maps to a failure, so the function is meant to be called only after a call has
  // failed.
  for (tDWORD other : {0u, 1u, 4u, 80u, 183u, 0xFFFFFFFFu})
    EXPECT_EQ(MapWin32Error(other), ERR_UNEXPECTED);
}

}  // namespace
}  // namespace hv
