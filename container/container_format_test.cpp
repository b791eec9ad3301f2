// The container file format: scrambling by mode and key, the record checks, and the exact
// bytes of containers written and read through PosIO_SP on real files.
#include "container/container_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "container/posio_sp.h"
#include "container/testing/container_fixture.h"

namespace hv::testing {
namespace {

using container::ScrambleBuffer;

// The key is looked at before the mode: without a key even mode 7 returns errOK and leaves the
// buffer alone, while with a key mode 2 is refused, also without touching a byte.
TEST(ScrambleBufferTest, KeyAndHeaderModeDecide) {
  const Bytes key = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes plain = Pattern(40, 1);
  struct Case {
    const char* name;
    bool with_key;
    tDWORD mode;
    tERROR result;
    bool scrambled;
  } cases[] = {
      {"xor with key", true, SCRAMBLE_XOR, errOK, true},
      {"no key, xor", false, SCRAMBLE_XOR, errOK, false},
      {"mode none", true, SCRAMBLE_NONE, errOK, false},
      {"bad mode", true, 2, ERR_BAD_MODE, false},
      {"bad mode, no key", false, 7, errOK, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PosIoSpData d;
    std::memset(&d, 0, sizeof(d));
    Bytes k = key;
    if (c.with_key) {
      d.m_pKey = k.data();
      d.m_nKeyLength = static_cast<tDWORD>(k.size());
    }
    d.m_nScrambleMode = SCRAMBLE_NONE;  // the header's mode governs, not the requested one
    d.m_Header.ScrambleMode = c.mode;
    Bytes buffer = plain;
    // The buffer is longer than the key, so the key repeats: position 10 starts at key byte 10 % 8
    // = 2, and the 40 bytes run through the 8-byte key five times.
    EXPECT_EQ(ScrambleBuffer(&d, 10, buffer.data(), static_cast<tDWORD>(buffer.size())), c.result);
    EXPECT_EQ(buffer, c.scrambled ? Scrambled(plain, key, 10) : plain);
  }
}

TEST(ScrambleBufferTest, DataPositionTenTakesKeyByteTwoAndTwiceRestores) {
  Bytes key = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
  PosIoSpData d;
  std::memset(&d, 0, sizeof(d));
  d.m_pKey = key.data();
  d.m_nKeyLength = 8;
  d.m_Header.ScrambleMode = SCRAMBLE_XOR;
  // XOR with zero yields the key byte itself, so the buffer shows directly which key bytes were
  // used: 10 % 8 = 2 gives 0x30, and the next position gives 0x40.
  tBYTE b[2] = {0, 0};
  ASSERT_EQ(ScrambleBuffer(&d, 10, b, 2), errOK);
  EXPECT_EQ(b[0], 0x30);
  EXPECT_EQ(b[1], 0x40);
  // XOR is its own inverse, but only at the same position: 0x30 ^ 0x30 = 0. From another position
  // other key bytes would apply and the zeros would not come back.
  ASSERT_EQ(ScrambleBuffer(&d, 10, b, 2), errOK);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
}

// A record's bytes: NameLength as given, then body.
Bytes RecordBytes(tDWORD name_length, const Bytes& body) {
  // The length is taken from the caller and not from body, so a case can state a NameLength that
  // does not fit its bytes.
  Bytes r(4);
  std::memcpy(r.data(), &name_length, 4);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// A record is well-formed when it holds the 4 bytes of NameLength, NameLength is at least 1 and
// fits in what follows, and a NUL lies somewhere within the name. The NUL need not be the last
// name byte ('a', 0, 'b' passes), but one just behind the name does not count: with NameLength 2,
// the 0 after 'a', 'b' belongs to the value.
TEST(CheckNamedPropRecordTest, RefusesRecordsThatWouldBeReadPastTheirEnd) {
  struct Case {
    const char* name;
    Bytes record;
    bool ok;
  } cases[] = {
      {"name and value", RecordBytes(2, {'a', 0, 9, 9}), true},
      {"empty name", RecordBytes(1, {0, 9}), true},
      {"empty value", RecordBytes(2, {'a', 0}), true},
      {"NUL inside the name", RecordBytes(3, {'a', 0, 'b', 9}), true},
      {"too short for NameLength", Bytes{1, 0, 0}, false},
      {"NameLength 0", RecordBytes(0, {'a', 0}), false},
      {"NameLength past the end", RecordBytes(5, {'a', 0, 9}), false},
      {"NameLength huge", RecordBytes(0xFFFFFFF0u, {'a', 0}), false},
      {"no NUL within the name", RecordBytes(2, {'a', 'b', 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckNamedPropRecord(c.record.data(), static_cast<tDWORD>(c.record.size())), c.ok);
  }
}

class ContainerFormatTest : public ContainerTest {};

TEST_F(ContainerFormatTest, FiveBytesWrittenAndFlushedMakeHeaderAndScrambledData) {
  const std::string path = Path("five.zrq");
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  hOBJECT c = OpenNew(path);
  ASSERT_NE(c, nullptr);
  tDWORD written = 0;
  ASSERT_EQ(M(c).SeekWrite(c, &written, 0, data.data(), 5), errOK);
  EXPECT_EQ(written, 5u);
  ASSERT_EQ(M(c).Flush(c), errOK);
  ObjClose(c);

  Bytes file = ReadFileBytes(path);
  // 64 bytes of header and 5 of data; with no properties set, nothing follows the data.
  ASSERT_EQ(file.size(), 69u);
  ContainerHeader h = HeaderOf(file);
  EXPECT_EQ(std::memcmp(h.Magic, "ZRHV", 4), 0);
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.HeaderSize, 64u);
  EXPECT_EQ(h.DataOffset, 64u);
  EXPECT_EQ(h.DataSize, 5u);
  // The record region starts where the data ends, 64 + 5 = 69, and the offset is filled in even
  // when the region is empty.
  EXPECT_EQ(h.PropsOffset, 69u);
  EXPECT_EQ(h.PropsSize, 0u);
  EXPECT_EQ(h.PropsCount, 0u);
  EXPECT_EQ(h.ScrambleMode, SCRAMBLE_XOR);
  // The OR is zero only if each of the three reserved fields is zero.
  EXPECT_EQ(h.Reserved12 | h.Reserved28 | h.Reserved60, 0u);
  // Key positions count from the start of the data region, not of the file: the byte at file
  // offset 64 is scrambled as position 0.
  EXPECT_EQ(Bytes(file.begin() + 64, file.end()), Scrambled(data, Key(), 0));
}

TEST_F(ContainerFormatTest, OneRecordLiesBehindTheDataWithItsLengthInTheClear) {
  const std::string path = Path("record.zrq");
  const Bytes data = {'h', 'e', 'l', 'l', 'o'};
  const Bytes value = {0xA1, 0xB2, 0xC3};
  hOBJECT c = OpenNew(path);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, data.data(), 5), errOK);
  // This changes only the list in memory; the record reaches the file with the Flush below.
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "a", value.data(), 3), errOK);
  ASSERT_EQ(M(c).Flush(c), errOK);
  ObjClose(c);

  Bytes file = ReadFileBytes(path);
  // The 13 bytes are a 4-byte RecordLength and a 9-byte record: 4 for NameLength, 2 for "a" with
  // its NUL, 3 for the value.
  ASSERT_EQ(file.size(), 69u + 13u);
  ContainerHeader h = HeaderOf(file);
  EXPECT_EQ(h.PropsOffset, 69u);
  EXPECT_EQ(h.PropsCount, 1u);
  EXPECT_EQ(h.PropsSize, 13u);
  // RecordLength does not count its own 4 bytes, hence 9 while PropsSize is 13.
  EXPECT_EQ(Bytes(file.begin() + 69, file.begin() + 73), (Bytes{9, 0, 0, 0}));
  const Bytes record = {2, 0, 0, 0, 'a', 0, 0xA1, 0xB2, 0xC3};
  // Scrambling starts again at position 0 for the record; it does not carry on from the data or
  // from the record's place in the file.
  EXPECT_EQ(Bytes(file.begin() + 73, file.end()), Scrambled(record, Key(), 0));

  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(DataOf(r), data);
  EXPECT_EQ(ValueOf(r, "a"), value);
  ObjClose(r);
}

TEST_F(ContainerFormatTest, WithoutAKeyDataAndRecordsReadAsTheyStandWhateverTheMode) {
  // Bytes stored in the clear under a header that says XOR: without a key they read as stored.
  const std::string plain_path = Path("plain.zrq");
  WriteFileBytes(plain_path,
                 ContainerFile(SCRAMBLE_XOR, Bytes(), BytesOf("content"), {{"n", BytesOf("v")}}));
  ContainerSetup setup;
  setup.path = plain_path;
  setup.open_mode = 0x41;
  setup.access = ACCESS_READ;
  setup.set_key = false;
  hOBJECT c = Open(setup);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(DataOf(c), BytesOf("content"));
  EXPECT_EQ(ValueOf(c, "n"), BytesOf("v"));
  ObjClose(c);

  // A container scrambled with the key: without it, its data region reads as the file holds it.
  const std::string keyed_path = Path("keyed.zrq");
  WriteFileBytes(keyed_path, ContainerFile(SCRAMBLE_XOR, Key(), BytesOf("content"), {}));
  setup.path = keyed_path;
  c = Open(setup);
  ASSERT_NE(c, nullptr);
  // A missing key is not reported as an error: the caller gets the scrambled bytes as if they were
  // the content.
  EXPECT_EQ(DataOf(c), Scrambled(BytesOf("content"), Key(), 0));
  ObjClose(c);
}

TEST_F(ContainerFormatTest, RegionLongerThanItsRecordIsCorruptAndKeepsTheRecord) {
  const std::string path = Path("long.zrq");
  Bytes file = ContainerFile(SCRAMBLE_XOR, Key(), BytesOf("x"), {{"a", BytesOf("abc")}});
  ContainerHeader h = HeaderOf(file);
  // PropsCount stays 1, so the header now claims 20 bytes for a single record that takes 4 + 4 + 2
  // + 3 = 13.
  h.PropsSize += 7;
  Bytes patched = HeaderBytes(h);
  patched.insert(patched.end(), file.begin() + 64, file.end());
  // The 7 extra bytes really exist, so the load fails on the mismatch between region and record
  // and not on the end of the file.
  patched.insert(patched.end(), 7, 0xEE);
  WriteFileBytes(path, patched);

  hOBJECT c = OpenReadOnly(path);
  ASSERT_NE(c, nullptr);
  tDWORD size = 0;
  char buffer[8];
  // Opening succeeded because records are loaded on first need; this first access loads them and
  // so is the one that reports the damage.
  EXPECT_EQ(M(c).GetNamedProp(c, &size, "a", buffer, sizeof(buffer)), ERR_CORRUPTED);
  EXPECT_NE(D(c).m_hNamedProps, nullptr);
  EXPECT_EQ(D(c).m_Header.PropsCount, 1u);
  EXPECT_EQ(ValueOf(c, "a"), BytesOf("abc")) << "the record read before stays usable";
  EXPECT_EQ(NamesOf(c), (std::vector<std::string>{"a"}));
  ObjClose(c);
}

// A record as the file holds it, with any RecordLength and body: the length in the clear,
// the body scrambled from 0.
Bytes RawFileRecord(tDWORD record_length, const Bytes& body, const Bytes& key) {
  // As with RecordBytes, the length is not derived from body, so a case can claim 40 bytes and
  // supply 7.
  Bytes out(4);
  std::memcpy(out.data(), &record_length, 4);
  Bytes scrambled = Scrambled(body, key, 0);
  out.insert(out.end(), scrambled.begin(), scrambled.end());
  return out;
}

// Each file holds one good record followed by one bad one. The load must stop at the bad one,
// report the damage once and keep what it had read.
TEST_F(ContainerFormatTest, MalformedRecordIsRefusedAndTheRecordsBeforeItStay) {
  struct Case {
    const char* name;
    Bytes bad;  // the second record as the file holds it
  } cases[] = {
      {"longer than 4 MiB", RawFileRecord(0x400001, RecordBytes(2, {'b', 0, 1}), Key())},
      {"too short for NameLength", RawFileRecord(3, {1, 0, 0}, Key())},
      {"NameLength 0", RawFileRecord(6, RecordBytes(0, {'b', 0}), Key())},
      {"NameLength past the record", RawFileRecord(7, RecordBytes(9, {'b', 0, 1}), Key())},
      {"name without NUL", RawFileRecord(7, RecordBytes(3, {'b', 'c', 'd'}), Key())},
      {"file ends inside the record", RawFileRecord(40, RecordBytes(2, {'b', 0, 1}), Key())},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("bad" + std::to_string(n++) + ".zrq");
    Bytes file = ContainerFile(SCRAMBLE_XOR, Key(), BytesOf("data"), {{"ok", BytesOf("fine")}});
    ContainerHeader h = HeaderOf(file);
    h.PropsCount = 2;
    // The region grows by the bytes really stored, so header and file agree on its size and only
    // the record itself is at fault.
    h.PropsSize += c.bad.size();
    Bytes patched = HeaderBytes(h);
    patched.insert(patched.end(), file.begin() + 64, file.end());
    patched.insert(patched.end(), c.bad.begin(), c.bad.end());
    WriteFileBytes(path, patched);

    hOBJECT r = OpenReadOnly(path);
    ASSERT_NE(r, nullptr);
    tDWORD size = 0;
    char buffer[8];
    // The record asked for is intact, yet the call fails because the load it starts meets the bad
    // record; the same request succeeds below. The 8-byte buffer holds the 4-byte value, so size
    // plays no part.
    EXPECT_EQ(M(r).GetNamedProp(r, &size, "ok", buffer, sizeof(buffer)), ERR_CORRUPTED);
    // The count in memory drops from the claimed 2 to the records kept, so it matches the list
    // again.
    EXPECT_EQ(D(r).m_Header.PropsCount, 1u);
    EXPECT_EQ(ValueOf(r, "ok"), BytesOf("fine"));
    EXPECT_EQ(NamesOf(r), (std::vector<std::string>{"ok"}));
    EXPECT_EQ(DataOf(r), BytesOf("data"));
    ObjClose(r);
  }
}

TEST_F(ContainerFormatTest, ContainerOpenedForWritingAndClosedUnchangedStaysEmpty) {
  const std::string path = Path("empty.zrq");
  hOBJECT c = OpenNew(path);
  ASSERT_NE(c, nullptr);
  // With no change made, closing writes not even a header, which is why the file exists with 0
  // bytes.
  ObjClose(c);
  ASSERT_TRUE(FileExists(path));
  EXPECT_TRUE(ReadFileBytes(path).empty());

  c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  // Starts at 1 so that the 0 expected below must come from GetSize.
  tQWORD size = 1;
  EXPECT_EQ(M(c).GetSize(c, &size, 0), errOK);
  EXPECT_EQ(size, 0u);
  ObjClose(c);
  EXPECT_TRUE(ReadFileBytes(path).empty());
}

TEST_F(ContainerFormatTest, FileOfOtherBytesOpensEmptyAndStaysUnchangedUntilChanged) {
  // At 67 bytes this is long enough for a full 64-byte header to be read, so the magic alone has
  // to rule it out.
  const Bytes foreign =
      BytesOf("PK\x03\x04 not a container, longer than one header of sixty-four bytes...");
  // The magic is right but only 15 bytes exist, so matching magic is not enough without a whole
  // header.
  const Bytes short_header = {'Z', 'R', 'H', 'V', 1, 0, 0, 0, 64, 0, 0, 0, 'c', 'u', 't'};
  struct Case {
    const char* name;
    Bytes content;
  } cases[] = {{"other magic", foreign}, {"header cut short", short_header}};
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = Path("foreign" + std::to_string(n++));
    WriteFileBytes(path, k.content);
    // Both rounds use the same file, so the writable one also relies on the read-only one having
    // left it as it was.
    for (bool writable : {false, true}) {
      hOBJECT c = writable ? OpenWritable(path) : OpenReadOnly(path);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(DataOf(c), Bytes());
      tDWORD size = 0;
      EXPECT_EQ(M(c).GetNamedProp(c, &size, "cNP_HV_ID", nullptr, 0), ERR_NOT_FOUND);
      ObjClose(c);
      EXPECT_EQ(ReadFileBytes(path), k.content) << (writable ? "writable" : "read-only");
    }
    // A change makes it a container.
    hOBJECT c = OpenWritable(path);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "z", 1), errOK);
    // No Flush comes first: closing a changed container has to write the header and data itself.
    ObjClose(c);
    Bytes file = ReadFileBytes(path);
    EXPECT_EQ(std::memcmp(HeaderOf(file).Magic, "ZRHV", 4), 0);
    // The earlier content of the file does not count as data; only the one byte written does.
    EXPECT_EQ(HeaderOf(file).DataSize, 1u);
  }
}

TEST_F(ContainerFormatTest, HeaderWhoseOffsetsWrapIsNeitherReadNorWrittenAcross) {
  // DataOffset near the end of the 64-bit range: data positions would wrap onto the header.
  const std::string path = Path("wrap.zrq");
  ContainerHeader h;
  MakeFreshHeader(&h, SCRAMBLE_XOR);
  // This is 2^64 - 8, so data position 16 would wrap to file offset 8, inside the header.
  h.DataOffset = std::numeric_limits<tQWORD>::max() - 7;
  h.DataSize = 32;
  Bytes file = HeaderBytes(h);
  Bytes tail = Pattern(64, 3);
  file.insert(file.end(), tail.begin(), tail.end());
  WriteFileBytes(path, file);

  hOBJECT c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  char buffer[32];
  // Starts at 7 to show that a refused read sets the count to 0. Position 16 lies within the
  // claimed DataSize of 32, so it is the offset that rules the read out.
  tDWORD count = 7;
  EXPECT_EQ(M(c).SeekRead(c, &count, 16, buffer, sizeof(buffer)), ERR_OUT_OF_OBJECT);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(M(c).SeekWrite(c, &count, 16, buffer, sizeof(buffer)), ERR_OUT_OF_RANGE);
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "n", "v", 1), errOK);
  // Setting the property worked in memory, but its record belongs behind the data, at 2^64 - 8 +
  // 32, which wraps to 24. Flush has to refuse rather than write there.
  EXPECT_EQ(M(c).Flush(c), ERR_CORRUPTED);
  ObjClose(c);
  Bytes after = ReadFileBytes(path);
  // Measured after the close, so it also covers whatever closing does with the change that could
  // not be flushed.
  ASSERT_EQ(after.size(), file.size());
  EXPECT_EQ(Bytes(after.begin() + 64, after.end()), tail)
      << "no record was written at a wrapped offset";
}

}  // namespace
}  // namespace hv::testing
