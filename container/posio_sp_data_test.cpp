// The data operations of a container: reads and writes by position, the size, Flush, and
// the current position; and what their failures leave behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "container/posio_sp_internal.h"
#include "container/testing/container_fixture.h"
#include "container/testing/recording_io.h"

namespace hv::testing {
namespace {

// The tests drive a container through its interface table, M(c), and check the results in three
// places: the object's own fields through D(c), the raw bytes of the file, and the writes that
// reached a recording IO put underneath. Where stored content matters, a test closes the container
// first, because closing flushes a changed one, and then reads it back through a second, read-only
// object. Tests with a recording IO clear its list of writes after the setup, so that what remains
// comes from the step under test. Injected faults are cleared before the step that has to succeed.
class ContainerDataTest : public ContainerTest {
 protected:
  // A container file holding data and, behind it, one value.
  std::string MakeContainer(const std::string& name, const Bytes& data) {
    const std::string path = Path(name);
    // The bytes go straight to the file without a container object, so a test that reads them does
    // not depend on the code that writes containers. The value right behind the data makes a read
    // that runs past the end show up as foreign bytes.
    WriteFileBytes(path,
                   ContainerFile(SCRAMBLE_XOR, Key(), data, {{"behind", BytesOf("PROPERTY")}}));
    return path;
  }

  // Trace lines written since the last call, as (level, text), without the lines of the
  // notifications the file's writes bring.
  std::vector<std::pair<tDWORD, std::string>> Lines() {
    std::vector<std::pair<tDWORD, std::string>> lines;
    for (auto& line : kernel().TakeTrace()) {
      // MsgReceive traces an Enter and a Leave line for each notification, and both carry this
      // text. Leaving them out lets a test compare the whole list of lines without knowing how
      // many writes took place.
      if (line.text.find("PosIO_SP::MsgReceive") == std::string::npos)
        lines.emplace_back(line.level, line.text);
    }
    return lines;
  }
};

TEST_F(ContainerDataTest, SeekReadStopsAtTheDataSize) {
  const Bytes data = Pattern(12, 1);
  hOBJECT c = OpenReadOnly(MakeContainer("c.zrq", data));
  ASSERT_NE(c, nullptr);
  // The data is 12 bytes long. Reading 10 from position 8 gives the 4 that are left and WARN_EOF.
  // Position 12 is still a valid place to stand: 4 bytes from there are WARN_EOF with none read, 0
  // bytes are errOK. Only position 13 is outside the object.
  struct Case {
    tQWORD pos;
    tDWORD size;
    tERROR result;
    tDWORD count;
  } cases[] = {
      {0, 12, errOK, 12},   {12, 4, WARN_EOF, 0}, {12, 0, errOK, 0}, {13, 1, ERR_OUT_OF_OBJECT, 0},
      {8, 10, WARN_EOF, 4}, {3, 2, errOK, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("pos " + std::to_string(k.pos) + " size " + std::to_string(k.size));
    Bytes buffer(16, 0xEE);
    // The 99 is a value no case expects, so a call that leaves the count untouched is noticed, on
    // the error path too.
    tDWORD count = 99;
    EXPECT_EQ(M(c).SeekRead(c, &count, k.pos, buffer.data(), k.size), k.result);
    EXPECT_EQ(count, k.count);
    Bytes expected(16, 0xEE);
    // The min keeps the iterator inside data for the case at position 13, where it becomes 12 and
    // 0 bytes are copied. The rest of expected stays 0xEE, as the rest of the buffer must.
    std::copy_n(data.begin() + std::min<tQWORD>(k.pos, 12), k.count, expected.begin());
    EXPECT_EQ(buffer, expected) << "nothing beyond the data, never the property region behind it";
  }
  // Takes away the trace lines of the open and of the cases above, so that the comparison below
  // sees one read only.
  Lines();
  tDWORD count = 0;
  Bytes buffer(10);
  M(c).SeekRead(c, &count, 8, buffer.data(), 10);
  // The trace prints its numbers in hex and shows the size asked for, not the size read: a is 10
  // and c is the data size 12.
  EXPECT_EQ(Lines(), (std::vector<std::pair<tDWORD, std::string>>{
                         {0, "hv\tPosIO_SP::SeekRead(8, a), DataSize=c (result=4, WARN_EOF)"}}));
  ObjClose(c);
}

TEST_F(ContainerDataTest, LargeWriteGoesDownInPagesEachScrambledFromItsOwnPosition) {
  ASSERT_EQ(RegisterRecordingIo(root()), errOK);
  RecordingIoState state;
  hOBJECT io = NewRecordingIo(root(), &state, ACCESS_READ_WRITE);
  ASSERT_NE(io, nullptr);
  ContainerSetup setup;
  setup.hashed_io = io;
  setup.key = {1, 2, 3, 4, 5, 6, 7};  // a length that 4096 is not a multiple of
  hOBJECT c = Open(setup);
  ASSERT_NE(c, nullptr);
  // With 100 bytes already there, the write at 37 begins inside the data. No gap has to be filled,
  // so the writes recorded afterwards are the pieces of the large write alone.
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, Pattern(100, 2).data(), 100), errOK);
  state.writes.clear();

  const tQWORD p = 37;
  const Bytes plain = Pattern(10000, 3);
  const Bytes copy = plain;  // NOLINT(performance-unnecessary-copy-initialization): kept apart
  tDWORD written = 0;
  ASSERT_EQ(M(c).SeekWrite(c, &written, p, plain.data(), 10000), errOK);
  EXPECT_EQ(written, 10000u);
  EXPECT_EQ(plain, copy) << "the caller's buffer is never changed";
  ASSERT_EQ(state.writes.size(), 3u);
  // 10000 bytes split at SCRATCH_SIZE: 4096 + 4096 = 8192, which leaves 1808 for the last piece.
  const tDWORD sizes[] = {4096, 4096, 1808};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("piece " + std::to_string(i));
    const tQWORD off = 4096 * i;
    // Data position 0 lies at file offset 64, so the second piece is expected at 64 + 37 + 4096 =
    // 4197.
    EXPECT_EQ(state.writes[i].offset, 64 + p + off);
    Bytes piece(plain.begin() + off, plain.begin() + off + sizes[i]);
    // The scrambling follows the position in the data, not in the piece. Dividing 4096 by the key
    // length 7 leaves 1, so a key started afresh for each piece would not match here.
    EXPECT_EQ(state.writes[i].bytes, Scrambled(piece, setup.key, p + off));
  }
  tQWORD size = 0;
  EXPECT_EQ(M(c).GetSize(c, &size, 0), errOK);
  EXPECT_EQ(size, p + 10000);
  ObjClose(c);
  // The container never closes an IO its creator supplied, so the test does. It comes after the
  // container, whose close still uses the IO.
  ObjClose(io);
}

TEST_F(ContainerDataTest, RangesTheDataGrowsOverReadAsZeros) {
  const std::string path = MakeContainer("c.zrq", Pattern(100, 4));
  hOBJECT c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  // The file holds the old data and the property region where the data grows to.
  ASSERT_EQ(M(c).SetSize(c, 10), errOK);
  // Shrinking left the old bytes 10 to 59 in the file. Growing back over them has to replace them
  // with zeros, or they would reappear as data.
  ASSERT_EQ(M(c).SetSize(c, 60), errOK);
  tDWORD written = 7;
  ASSERT_EQ(M(c).SeekWrite(c, &written, 130, nullptr, 0), errOK) << "a 0-byte write beyond the end";
  EXPECT_EQ(written, 0u);
  // The data ends before 140, so the range up to there has to be filled as well. It crosses the
  // place from position 100 on where the stored value lay, which must therefore be in memory
  // before the fill overwrites it.
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 140, "end", 3), errOK);

  Bytes expected = Pattern(10, 4);
  expected.resize(140, 0);
  expected.insert(expected.end(), {'e', 'n', 'd'});
  EXPECT_EQ(DataOf(c), expected);
  ObjClose(c);

  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(DataOf(r), expected);
  // The value was stored behind 100 bytes of data and now has to be found behind 143.
  EXPECT_EQ(ValueOf(r, "behind"), BytesOf("PROPERTY"));
  ObjClose(r);
}

TEST_F(ContainerDataTest, AWriteFarPastTheEndFillsOnlyWhatMustBeFilledInLargePieces) {
  ASSERT_EQ(RegisterRecordingIo(root()), errOK);
  // 8 MiB, or 8388608 bytes, which is exactly 8 pieces of kZeroFillPiece.
  const tQWORD gap = tQWORD{8} << 20;
  for (const bool scrambled : {true, false}) {
    SCOPED_TRACE(scrambled ? "scrambled" : "not scrambled");
    RecordingIoState state;
    hOBJECT io = NewRecordingIo(root(), &state, ACCESS_READ_WRITE);
    ASSERT_NE(io, nullptr);
    ContainerSetup setup;
    setup.hashed_io = io;
    setup.set_key = scrambled;
    hOBJECT c = Open(setup);
    ASSERT_NE(c, nullptr);
    // The file holds 90 old bytes behind the data's end, then nothing.
    ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, Pattern(100, 9).data(), 100), errOK);
    ASSERT_EQ(M(c).SetSize(c, 10), errOK);
    state.writes.clear();

    ASSERT_EQ(M(c).SeekWrite(c, nullptr, 10 + gap, "x", 1), errOK);
    Bytes expected = Pattern(10, 9);
    expected.resize(10 + gap, 0);
    expected.push_back('x');
    EXPECT_EQ(DataOf(c), expected) << "the gap reads as zeros, never as the old bytes";
    ASSERT_FALSE(state.writes.empty());
    // The fill starts at the end of the data, 64 + 10 = 74, and leaves the 10 valid bytes before
    // it alone. The last write is the x itself.
    EXPECT_EQ(state.writes.front().offset, 64u + 10u);
    EXPECT_EQ(state.writes.back().offset, 64u + 10u + gap);
    if (scrambled) {
      // Raw zeros would read as key bytes: the whole gap is written, a large piece at a time.
      EXPECT_EQ(state.writes.size(), gap / container::kZeroFillPiece + 1);
    } else {
      // Zeros read as zeros: only the old bytes are written over; the file grows by itself.
      ASSERT_EQ(state.writes.size(), 2u);
      EXPECT_EQ(state.writes[0].bytes, Bytes(90, 0));
    }
    ObjClose(c);
    ObjClose(io);
  }
}

TEST_F(ContainerDataTest, AGapAboveTheBoundIsRefusedAndChangesNothing) {
  const std::string path = Path("c.zrq");
  hOBJECT c = OpenNew(path);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "12345", 5), errOK);
  // The flush clears m_bDirty and brings the file up to date. Without it, neither the m_bDirty
  // check below nor the comparison of the file after the close would say anything about the
  // refused calls.
  ASSERT_EQ(M(c).Flush(c), errOK);
  const Bytes before = ReadFileBytes(path);
  // The bound applies to the gap, counted from the data's end at 5, so the first position is one
  // byte too far. The second is far beyond it.
  for (const tQWORD pos : {5 + kMaxZeroFill + 1, tQWORD{1} << 40}) {
    SCOPED_TRACE(pos);
    tDWORD written = 7;
    EXPECT_EQ(M(c).SeekWrite(c, &written, pos, "x", 1), ERR_INVALID_PARAMETER);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(M(c).SetSize(c, pos), ERR_INVALID_PARAMETER);
    EXPECT_EQ(D(c).m_bDirty, 0);
    EXPECT_EQ(D(c).m_Header.DataSize, 5u);
  }
  ObjClose(c);
  EXPECT_EQ(ReadFileBytes(path), before);
}

TEST_F(ContainerDataTest, SetSize) {
  const std::string path = MakeContainer("c.zrq", Pattern(100, 5));
  hOBJECT c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(M(c).SetSize(c, 100), errOK);
  EXPECT_EQ(D(c).m_bDirty, 0) << "the same size changes nothing";
  // The record list has not even been loaded, so the early return comes before any work on the
  // properties.
  EXPECT_EQ(D(c).m_hNamedProps, nullptr);

  ASSERT_EQ(M(c).SetSize(c, 10), errOK);
  EXPECT_EQ(D(c).m_bDirty, 1);
  tQWORD size = 0;
  M(c).GetSize(c, &size, 0);
  EXPECT_EQ(size, 10u);
  tDWORD count = 1;
  char b[4];
  // The file still holds old bytes at this position. The read must go by the data size in the
  // header and not by the length of the file.
  EXPECT_EQ(M(c).SeekRead(c, &count, 10, b, 4), WARN_EOF);
  EXPECT_EQ(count, 0u);
  ObjClose(c);

  // Shrinking does not shorten the file; the values move behind the new end.
  Bytes file = ReadFileBytes(path);
  EXPECT_GE(file.size(), 64u + 100u);
  EXPECT_EQ(HeaderOf(file).DataSize, 10u);
  // The region starts directly behind the data: 64 + 10 = 74.
  EXPECT_EQ(HeaderOf(file).PropsOffset, 74u);
  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  Bytes ten = Pattern(100, 5);
  ten.resize(10);
  EXPECT_EQ(DataOf(r), ten);
  EXPECT_EQ(ValueOf(r, "behind"), BytesOf("PROPERTY"));
  EXPECT_EQ(M(r).SetSize(r, 5), ERR_ACCESS_DENIED);
  ObjClose(r);
}

TEST_F(ContainerDataTest, WriteWithoutWriteAccessChangesNothing) {
  const std::string path = MakeContainer("c.zrq", Pattern(20, 6));
  const Bytes before = ReadFileBytes(path);
  hOBJECT c = OpenReadOnly(path);
  ASSERT_NE(c, nullptr);
  tDWORD count = 5;
  EXPECT_EQ(M(c).SeekWrite(c, &count, 0, "xy", 2), ERR_ACCESS_DENIED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(M(c).Write(c, &count, "xy", 2), ERR_ACCESS_DENIED);
  EXPECT_EQ(D(c).m_bDirty, 0);
  // ObjectPreClose sends msg_OBJECT_CHANGED when m_bModified is set, so a refused write that set
  // it would announce a change that never happened.
  EXPECT_EQ(D(c).m_bModified, 0);
  ObjClose(c);
  EXPECT_EQ(ReadFileBytes(path), before);
}

TEST_F(ContainerDataTest, SeekFromEachOrigin) {
  hOBJECT c = OpenReadOnly(MakeContainer("c.zrq", Pattern(20, 7)));
  ASSERT_NE(c, nullptr);
  // The data has 20 bytes. Origin 0 counts from the start, 1 from the position, 2 from the end,
  // and 3 goes back from the position by the offset, so -2 moves 5 to 7. From the end, 20 further
  // gives 40, but 21 is answered with WARN_EOF and no move. INT64_MIN with origin 3 gives 5 +
  // 2^63, though the negated offset does not fit a tLONGLONG.
  struct Case {
    tLONGLONG offset;
    tDWORD origin;
    tERROR result;
    tQWORD position;  // afterwards; every case starts at 5
  } cases[] = {
      {0, 2, errOK, 20},
      {-1, 2, errOK, 19},
      {20, 2, errOK, 40},
      {21, 2, WARN_EOF, 5},
      {-20, 2, errOK, 0},
      {-21, 2, ERR_OUT_OF_RANGE, 5},
      {100, 0, errOK, 100},
      {-1, 0, ERR_OUT_OF_RANGE, 5},
      {3, 1, errOK, 8},
      {-5, 1, errOK, 0},
      {-6, 1, ERR_OUT_OF_RANGE, 5},
      {2, 3, errOK, 3},
      {-2, 3, errOK, 7},
      {6, 3, ERR_OUT_OF_RANGE, 5},
      {INT64_MIN, 1, ERR_OUT_OF_RANGE, 5},
      {INT64_MIN, 3, errOK, 5 + (tQWORD{1} << 63)},
      {1, 4, ERR_INVALID_PARAMETER, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("offset " + std::to_string(k.offset) + " origin " + std::to_string(k.origin));
    tQWORD pos = 0;
    // The position belongs to the object and outlives each case, so it is put back to 5 every
    // time.
    ASSERT_EQ(M(c).Seek(c, &pos, 5, 0), errOK);
    pos = 12345;
    EXPECT_EQ(M(c).Seek(c, &pos, k.offset, k.origin), k.result);
    EXPECT_EQ(pos, k.position) << "the out position is the position afterwards";
    EXPECT_EQ(D(c).m_nPosition, k.position);
  }
  ObjClose(c);
}

TEST_F(ContainerDataTest, ReadAndWriteMoveThePosition) {
  const Bytes data = Pattern(12, 8);
  const std::string path = MakeContainer("c.zrq", data);
  hOBJECT c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  Bytes buffer(8);
  tDWORD count = 0;
  EXPECT_EQ(M(c).Read(c, &count, buffer.data(), 8), errOK);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(buffer, Bytes(data.begin(), data.begin() + 8));
  EXPECT_EQ(M(c).Read(c, &count, buffer.data(), 8), WARN_EOF);
  EXPECT_EQ(count, 4u);
  // Only 4 bytes are compared, since the short read promises nothing here about the rest of the
  // buffer.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Bytes(data.begin() + 8, data.end()));
  EXPECT_EQ(D(c).m_nPosition, 12u);

  // The reads left the position at 12, the end of the data, so this write appends and moves it to
  // 16.
  EXPECT_EQ(M(c).Write(c, &count, "tail", 4), errOK);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(D(c).m_nPosition, 16u);
  Bytes expected = data;
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(DataOf(c), expected);
  ObjClose(c);
}

TEST_F(ContainerDataTest, FlushOfAnUnchangedContainerOnlyFlushesTheIo) {
  ASSERT_EQ(RegisterRecordingIo(root()), errOK);
  RecordingIoState state;
  state.data = ContainerFile(SCRAMBLE_XOR, Key(), Pattern(30, 9), {{"n", BytesOf("v")}});
  hOBJECT io = NewRecordingIo(root(), &state, ACCESS_READ_WRITE);
  ASSERT_NE(io, nullptr);
  ContainerSetup setup;
  setup.hashed_io = io;
  hOBJECT c = Open(setup);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(M(c).Flush(c), errOK);
  EXPECT_TRUE(state.writes.empty());
  EXPECT_EQ(state.flushes, 1);
  ObjClose(c);
  // ObjectPreClose calls Flush only when m_bDirty is set, so closing an unchanged container writes
  // nothing either.
  EXPECT_TRUE(state.writes.empty());
  ObjClose(io);
}

TEST_F(ContainerDataTest, FailingUnderlyingWriteKeepsThePiecesBeforeIt) {
  const std::string path = Path("c.zrq");
  hOBJECT c = OpenNew(path);
  ASSERT_NE(c, nullptr);
  const Bytes plain = Pattern(10000, 10);
  // The fault is set after the open and hits the second piece: bytes 0 to 4095 get through, the
  // next 4096 do not.
  kernel().InjectFault("SeekWrite", 2, ERR_FAILED);
  tDWORD written = 0;
  EXPECT_EQ(M(c).SeekWrite(c, &written, 0, plain.data(), 10000), ERR_FAILED);
  EXPECT_EQ(kernel().CallCount("SeekWrite"), 2u) << "the write stops at the failing piece";
  kernel().ClearFaults();
  EXPECT_EQ(written, 4096u);
  tQWORD size = 0;
  M(c).GetSize(c, &size, 0);
  // The data size covers exactly the piece that was written. Counting the failed piece would make
  // later reads return bytes that never arrived.
  EXPECT_EQ(size, 4096u);
  ObjClose(c);

  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(DataOf(r), Bytes(plain.begin(), plain.begin() + 4096));
  ObjClose(r);
}

TEST_F(ContainerDataTest, FailingFlushKeepsTheContainerChangedAndIsTraced) {
  const std::string path = Path("c.zrq");
  hOBJECT c = OpenNew(path);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "data", 4), errOK);
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "n", "v", 1), errOK);
  // Discards the lines of the open and the setup, because each case below compares the complete
  // trace of one Flush.
  Lines();

  struct Case {
    const char* op;
    uint64_t nth;  // SeekWrite 1: the records; 2: the header; ListNext 1: after the record
    std::string line;
  } cases[] = {
      {"SeekWrite", 1, "hv\tPosIO_SP::Flush SerializeAll failed, res = ERR_FAILED"},
      {"SeekWrite", 2, "hv\tPosIO_SP::Flush SerializeAll failed, res = ERR_FAILED"},
      // The walk over the records: a failed step is no end of the list.
      {"ListFirst", 1, "hv\tPosIO_SP::Flush SerializeAll failed, res = ERR_FAILED"},
      {"ListNext", 1, "hv\tPosIO_SP::Flush SerializeAll failed, res = ERR_FAILED"},
      {"Flush", 1, "hv\tPosIO_SP::Flush m_hHashedIO->Flush failed, res = ERR_FAILED"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.op) + " " + std::to_string(k.nth));
    kernel().InjectFault(k.op, k.nth, ERR_FAILED);
    EXPECT_EQ(M(c).Flush(c), ERR_FAILED);
    kernel().ClearFaults();
    // Because the flag stays set, the next case again has everything to write and can use the same
    // container. This also holds for the last case, where only the flush of the IO failed after
    // the records and the header had gone down.
    EXPECT_EQ(D(c).m_bDirty, 1);
    EXPECT_EQ(Lines(), (std::vector<std::pair<tDWORD, std::string>>{
                           {500, "hv\tEnter PosIO_SP::Flush"},
                           {300, k.line},
                           {500, "hv\tLeave PosIO_SP::Flush res = ERR_FAILED"}}));
  }
  EXPECT_EQ(M(c).Flush(c), errOK) << "the next Flush writes everything again";
  EXPECT_EQ(D(c).m_bDirty, 0);
  EXPECT_EQ(Lines(), (std::vector<std::pair<tDWORD, std::string>>{
                         {500, "hv\tEnter PosIO_SP::Flush"},
                         {500, "hv\tLeave PosIO_SP::Flush res = errOK"}}));
  ObjClose(c);

  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(DataOf(r), BytesOf("data"));
  EXPECT_EQ(ValueOf(r, "n"), BytesOf("v"));
  ObjClose(r);
}

TEST_F(ContainerDataTest, ValuesOfEverySizeAroundTheGatheredWriteReadBackInPlace) {
  // Small records are written gathered and large ones alone, in any order: each must land
  // where the region's layout puts it.
  const std::vector<size_t> sizes = {1, 65536 - 8, 3, 65536 - 4, 65536, 100 * 1024, 70000, 5};
  const std::string path = Path("sizes.zrq");
  hOBJECT c = OpenNew(path);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "data", 4), errOK);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Each value is filled with a letter of its own, so a record stored at the wrong place reads
    // back with the wrong letter even when its length is right.
    const std::string value(sizes[i], static_cast<char>('a' + i));
    ASSERT_EQ(M(c).SetNamedProp(c, nullptr, ("v" + std::to_string(i)).c_str(), value.data(),
                                static_cast<tDWORD>(value.size())),
              errOK);
  }
  // None of the values was flushed explicitly; the flush within the close writes them all.
  ObjClose(c);
  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(DataOf(r), BytesOf("data"));
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(ValueOf(r, ("v" + std::to_string(i)).c_str()),
              BytesOf(std::string(sizes[i], static_cast<char>('a' + i))))
        << sizes[i];
  }
  ObjClose(r);
}

TEST_F(ContainerDataTest, AFlushThatFailsHalfwayLeavesTheStoredValuesReadable) {
  // An existing container rewritten in place: replacing a value must not tear the records
  // the file's header names, whichever write of the flush is the first to fail. The records
  // are written gathered (a small new value: the region, then the header), and a record
  // larger than what one gathered write takes on its own (its length, its bytes, then the
  // gathered rest, then the header).
  const std::string small = "replaced!";
  const std::string large(100 * 1024, 'L');
  struct Case {
    const std::string* value;
    uint64_t writes;  // of the flush
  } cases[] = {{&small, 2}, {&large, 4}};
  int file = 0;
  for (const Case& k : cases) {
    // Each write of the flush gets its turn as the first to fail, on a fresh file: 2 runs for the
    // small value and 4 for the large one, six files in all.
    for (uint64_t nth = 1; nth <= k.writes; ++nth) {
      SCOPED_TRACE(std::to_string(k.value->size()) + " bytes, SeekWrite " + std::to_string(nth));
      const std::string path = Path("c" + std::to_string(++file) + ".zrq");
      hOBJECT c = OpenNew(path);
      ASSERT_NE(c, nullptr);
      ASSERT_EQ(M(c).SeekWrite(c, nullptr, 0, "data", 4), errOK);
      ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "a", "first", 5), errOK);
      ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "b", "second", 6), errOK);
      ObjClose(c);

      hOBJECT w = OpenWritable(path);
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(
          M(w).SetNamedProp(w, nullptr, "a", k.value->data(), static_cast<tDWORD>(k.value->size())),
          errOK);
      // The fault is persistent because ObjClose flushes the still changed container once more. If
      // that second flush succeeded, it would complete the file and hide what the failed one left
      // behind.
      kernel().InjectFault("SeekWrite", nth, ERR_FAILED, hv::kernel::FaultMode::kPersistent);
      EXPECT_EQ(M(w).Flush(w), ERR_FAILED);
      ObjClose(w);  // its flush fails as well
      kernel().ClearFaults();

      hOBJECT r = OpenReadOnly(path);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(DataOf(r), BytesOf("data"));
      // The old value is expected even when only the last write, the header, failed and the new
      // region was already complete. Until the header is replaced it names the old records, so the
      // new ones must not be written over them.
      EXPECT_EQ(ValueOf(r, "a"), BytesOf("first"));
      EXPECT_EQ(ValueOf(r, "b"), BytesOf("second"));
      ObjClose(r);
    }
  }
}

TEST_F(ContainerDataTest, ShortWriteOfTheUnderlyingIoFailsTheFlush) {
  ASSERT_EQ(RegisterRecordingIo(root()), errOK);
  RecordingIoState state;
  hOBJECT io = NewRecordingIo(root(), &state, ACCESS_READ_WRITE);
  ASSERT_NE(io, nullptr);
  ContainerSetup setup;
  setup.hashed_io = io;
  hOBJECT c = Open(setup);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(M(c).SetNamedProp(c, nullptr, "n", "value", 5), errOK);
  state.max_write = 2;
  EXPECT_EQ(M(c).Flush(c), ERR_FAILED);
  EXPECT_EQ(D(c).m_bDirty, 1);
  // Lifts the limit of 2 bytes for a write, so that the flush within ObjClose can succeed.
  state.max_write = 0;
  ObjClose(c);  // flushes again, in full
  EXPECT_EQ(HeaderOf(state.data).PropsCount, 1u);
  // One record of 15 bytes: two parts of 4, then 2 for the name and 5 for the value.
  EXPECT_EQ(HeaderOf(state.data).PropsSize, 4u + 4u + 2u + 5u);
  ObjClose(io);
}

TEST_F(ContainerDataTest, RecordsThatCouldNotBeLoadedAreNotDroppedByAWrite) {
  const std::string path = Path("c.zrq");
  WriteFileBytes(path, ContainerFile(SCRAMBLE_XOR, Key(), BytesOf("data"),
                                     {{"first", BytesOf("1")}, {"second", BytesOf("2")}}));
  hOBJECT c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  // The second record cannot be kept in memory: the write, which would overwrite the
  // region, must not go ahead.
  kernel().InjectFault("ListAdd", 2, ERR_FAILED);
  tDWORD written = 9;
  // Position 4 is the end of the data, where the region begins, so these 9 bytes would land on the
  // records. They have to be loaded first, and the failure to load them stops the write.
  EXPECT_EQ(M(c).SeekWrite(c, &written, 4, "more data", 9), ERR_FAILED);
  kernel().ClearFaults();
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(D(c).m_Header.PropsCount, 2u);
  // The list that got only the first record is not kept. If it were, the retry would take it for
  // the complete list and the second record would be lost.
  EXPECT_EQ(D(c).m_hNamedProps, nullptr);
  ASSERT_EQ(M(c).SeekWrite(c, &written, 4, "more data", 9), errOK);
  ObjClose(c);

  hOBJECT r = OpenReadOnly(path);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(DataOf(r), BytesOf("datamore data"));
  // Both records survived the retry, in the order in which they were stored.
  EXPECT_EQ(NamesOf(r), (std::vector<std::string>{"first", "second"}));
  ObjClose(r);
}

}  // namespace
}  // namespace hv::testing
