// Damaged containers: one valid container made through PosIO_SP, then every header byte
// flipped, every record length and name length set to values that do not fit, the file cut
// at every offset, and records of the same name. Each damaged file is opened the way the
// storage opens a stored object for reading (and, for the smaller tables, for rewriting),
// its data read and every named value listed and read. Whatever the damage, each call ends
// with a result code of the container's own vocabulary or the container opens empty, no
// byte outside the file reaches the caller, a read-only open leaves the file as it was, and
// nothing is left alive. The AddressSanitizer build shows any read out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "container/testing/container_fixture.h"

namespace hv::testing {
namespace {

// What a walk over one opened container saw.
struct Walk {
  tERROR open = errOK;                                // ObjCreateDone's result
  tQWORD data_size = 0;                               // GetSize
  Bytes data;                                         // what SeekRead gave, position by position
  std::vector<std::pair<std::string, Bytes>> values;  // names listed and the values read
  tERROR enum_end = errOK;                            // the result that ended the listing
  bool corrupted = false;                             // the listing met ERR_CORRUPTED from the load
};

// The results a damaged container may answer with: success, the end of the data, and the
// failures that name bad input or an absent value. Anything else (ERR_UNEXPECTED, say) would
// mean the container lost track of its own state.
bool CleanResult(tERROR e) {
  static const std::set<tERROR> clean = {errOK,         WARN_EOF,        ERR_CORRUPTED,
                                         ERR_NOT_FOUND, ERR_END_OF_LIST, ERR_OUT_OF_OBJECT,
                                         ERR_BAD_MODE,  ERR_READ_FAILED, ERR_OUT_OF_RANGE};
  return clean.count(e) != 0;
}

class ContainerCorruptionTest : public ContainerTest {
 protected:
  // The values of the valid container, in the order they are set: the names the storage and
  // the restorer keep, one empty name and one value large enough to span several key turns.
  static std::vector<std::pair<std::string, Bytes>> Values() {
    return {
        {"cNP_HV_ID", BytesOf("ABCDEFGH")},
        {"cNP_HV_FULLNAME", BytesOf(std::string("/\0s\0r\0v\0/\0a\0.\0b\0i\0n\0\0\0", 22))},
        {"cNP_HV_FILE_ATTRIBUTES", Bytes{0x20, 0, 0, 0}},
        {"", Bytes{0x5A}},
        {"cNP_HV_SAVED_STREAM0", Pattern(77, 9)},
    };
  }
  static Bytes DataBytes() { return Pattern(300, 3); }

  // Makes the valid container at path through PosIO_SP and returns its bytes.
  Bytes MakeValid(const std::string& path) {
    hOBJECT c = OpenNew(path);
    if (c == nullptr) return Bytes();
    Bytes data = DataBytes();
    tDWORD count = 0;
    EXPECT_EQ(M(c).SeekWrite(c, &count, 0, data.data(), static_cast<tDWORD>(data.size())), errOK);
    for (const auto& [name, value] : Values())
      EXPECT_EQ(M(c).SetNamedProp(c, nullptr, name.c_str(), value.data(),
                                  static_cast<tDWORD>(value.size())),
                errOK);
    EXPECT_EQ(ObjClose(c), errOK);
    return ReadFileBytes(path);
  }

  // Opens path as a stored object (read-only: 0x41, or rewritable: 0x71), reads its data
  // within a bound and lists and reads every value, checking every result on the way; with
  // rewrite, also sets one value before the close. Returns what it saw.
  Walk OpenAndWalk(const std::string& path, bool rewrite, size_t file_size) {
    Walk w;
    ContainerSetup setup;
    setup.path = path;
    setup.open_mode = rewrite ? 0x71 : 0x41;
    setup.access = rewrite ? ACCESS_READ_WRITE : ACCESS_READ;
    hOBJECT c = Open(setup, &w.open);
    if (c == nullptr) {
      EXPECT_TRUE(HV_FAILED(w.open));
      return w;
    }
    EXPECT_EQ(M(c).GetSize(c, &w.data_size, 0), errOK);

    // The data, in pieces of 100 bytes, never asking beyond what the file could hold.
    const tQWORD bound = std::min<tQWORD>({w.data_size, file_size + 256, tQWORD{1} << 16});
    for (tQWORD pos = 0; pos < bound; pos += 100) {
      tBYTE piece[100];
      tDWORD count = 0xFFFF;
      tERROR e = M(c).SeekRead(c, &count, pos, piece, sizeof(piece));
      EXPECT_TRUE(CleanResult(e)) << "SeekRead at " << pos << ": " << e;
      EXPECT_LE(count, sizeof(piece));
      if (HV_FAILED(e) || count == 0) break;
      w.data.insert(w.data.end(), piece, piece + count);
      if (count < sizeof(piece)) break;
    }

    // Every name, then its value through a length query and an exact buffer.
    for (tDWORD index = 0;; ++index) {
      tDWORD name_length = 0;
      tERROR e = M(c).EnumNamedProp(c, &name_length, index, nullptr, 0);
      if (e == ERR_CORRUPTED && !w.corrupted) {
        // The load reports the damage once; the records before it stay listed, as a lister
        // that reports the damage and goes on sees them.
        w.corrupted = true;
        e = M(c).EnumNamedProp(c, &name_length, index, nullptr, 0);
      }
      if (HV_FAILED(e)) {
        EXPECT_TRUE(CleanResult(e)) << "EnumNamedProp " << index << ": " << e;
        w.enum_end = e;
        break;
      }
      EXPECT_GE(name_length, 1u);
      EXPECT_LE(name_length, file_size);
      if (name_length == 0 || name_length > file_size) break;
      std::string name(name_length, '\xEE');
      tDWORD copied = 0;
      EXPECT_EQ(M(c).EnumNamedProp(c, &copied, index, name.data(), name_length), errOK);
      EXPECT_EQ(copied, name_length);
      EXPECT_NE(std::memchr(name.data(), '\0', name.size()), nullptr)
          << "a listed name holds its NUL";
      name.resize(std::strlen(name.c_str()));

      tDWORD value_length = 0;
      e = M(c).GetNamedProp(c, &value_length, name.c_str(), nullptr, 0);
      EXPECT_TRUE(CleanResult(e)) << "GetNamedProp length of '" << name << "': " << e;
      Bytes value;
      if (HV_SUCCEEDED(e)) {
        EXPECT_LE(value_length, file_size);
        if (value_length <= file_size) {
          value.assign(value_length, 0xEE);
          if (value_length != 0) {
            tDWORD got = 0;
            e = M(c).GetNamedProp(c, &got, name.c_str(), value.data(), value_length);
            EXPECT_EQ(e, errOK);
            EXPECT_EQ(got, value_length);
          }
        }
      }
      w.values.emplace_back(name, value);
      if (index > file_size / 4 || index > 10000) {
        ADD_FAILURE() << "more names listed than records fit in the file";
        break;
      }
    }

    if (rewrite) {
      const tBYTE mark[3] = {1, 2, 3};
      tERROR e = M(c).SetNamedProp(c, nullptr, "cNP_HV_STORE_TIME", mark, sizeof(mark));
      EXPECT_TRUE(CleanResult(e)) << "SetNamedProp: " << e;
    }
    tERROR closed = ObjClose(c);
    EXPECT_TRUE(CleanResult(closed)) << "ObjClose: " << closed;
    EXPECT_EQ(kernel().LiveObjects(), 0u);
    EXPECT_EQ(kernel().LiveBlocks(), 0u);
    return w;
  }

  // Writes bytes as the file at path, walks it read-only and checks what holds for any
  // damage: the file is unchanged by the walk, and an opened container is either empty or
  // shows data read from the file's own data region.
  Walk CheckReadOnly(const std::string& path, const Bytes& bytes, bool data_intact) {
    WriteFileBytes(path, bytes);
    Walk w = OpenAndWalk(path, false, bytes.size());
    EXPECT_EQ(ReadFileBytes(path), bytes) << "a read-only open changed the file";
    if (data_intact) {
      // The header's data fields and the data bytes are as written: whatever was read is a
      // prefix of the original data, and never bytes of the property region behind it.
      Bytes original = DataBytes();
      EXPECT_LE(w.data.size(), original.size());
      EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), original.begin()));
    }
    return w;
  }

  // The file offsets of the valid container's records (of its RecordLength fields).
  static std::vector<size_t> RecordOffsets(const Bytes& file) {
    ContainerHeader h = HeaderOf(file);
    std::vector<size_t> offsets;
    size_t pos = static_cast<size_t>(h.PropsOffset);
    for (tDWORD i = 0; i < h.PropsCount && pos + 4 <= file.size(); ++i) {
      offsets.push_back(pos);
      tDWORD length = 0;
      std::memcpy(&length, file.data() + pos, 4);
      pos += 4 + length;
    }
    return offsets;
  }
};

TEST_F(ContainerCorruptionTest, TheValidContainerReadsBackWhole) {
  const std::string path = Path("valid.zrq");
  Bytes file = MakeValid(path);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(RecordOffsets(file).size(), Values().size());
  Walk w = CheckReadOnly(path, file, true);
  EXPECT_EQ(w.open, errOK);
  EXPECT_EQ(w.data, DataBytes());
  EXPECT_EQ(w.values, Values());
  EXPECT_EQ(w.enum_end, ERR_END_OF_LIST);
}

TEST_F(ContainerCorruptionTest, EveryHeaderByteFlipped) {
  const std::string path = Path("c.zrq");
  const Bytes valid = MakeValid(path);
  ASSERT_EQ(HeaderOf(valid).DataOffset, 64u);
  for (size_t at = 0; at < sizeof(ContainerHeader); ++at) {
    for (tBYTE flip : {tBYTE{0x01}, tBYTE{0x80}, tBYTE{0xFF}}) {
      SCOPED_TRACE("header byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      Bytes bytes = valid;
      bytes[at] ^= flip;
      // DataOffset (40..47), DataSize (48..55) and ScrambleMode (56..59) decide where and
      // how data is read; elsewhere the data must come back as it was, or not at all.
      bool data_fields = at >= 40 && at < 60;
      Walk w = CheckReadOnly(path, bytes, !data_fields);
      if (at < 4) {
        // Without the magic word the file is no container: it opens empty.
        EXPECT_EQ(w.open, errOK);
        EXPECT_EQ(w.data_size, 0u);
        EXPECT_TRUE(w.values.empty());
        EXPECT_EQ(w.enum_end, ERR_NOT_FOUND);
      }
      if ((at >= 4 && at < 16) || (at >= 60)) {
        // Version, HeaderSize and the reserved words are not looked at.
        EXPECT_EQ(w.data, DataBytes());
        EXPECT_EQ(w.values, Values());
      }
      // Rewriting the damaged container must stay as clean. A damaged DataSize or
      // DataOffset puts the rewritten property region far out (a sparse file); such a file
      // is walked as the size the file system reports, without reading it whole.
      WriteFileBytes(path, bytes);
      OpenAndWalk(path, true, bytes.size());
      OpenAndWalk(path, false, static_cast<size_t>(std::filesystem::file_size(path)));
    }
  }
}

TEST_F(ContainerCorruptionTest, RecordLengthsThatDoNotFit) {
  const std::string path = Path("c.zrq");
  const Bytes valid = MakeValid(path);
  const ContainerHeader h = HeaderOf(valid);
  const std::vector<size_t> offsets = RecordOffsets(valid);
  ASSERT_EQ(offsets.size(), Values().size());
  const size_t region_end = static_cast<size_t>(h.PropsOffset + h.PropsSize);
  for (size_t r = 0; r < offsets.size(); ++r) {
    const size_t at = offsets[r];
    struct Case {
      const char* name;
      tDWORD length;
    } cases[] = {
        {"0", 0},
        {"3", 3},
        {"4", 4},
        {"one past the region", static_cast<tDWORD>(region_end - at - 4 + 1)},
        {"one past the file", static_cast<tDWORD>(valid.size() - at - 4 + 1)},
        {"far past the file", 0x10000},
        {"at the 4 MiB bound", 0x400000},
        {"over the 4 MiB bound", 0x400001},
        {"all ones", 0xFFFFFFFFu},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE("record " + std::to_string(r) + " length " + k.name);
      Bytes bytes = valid;
      std::memcpy(bytes.data() + at, &k.length, 4);
      Walk w = CheckReadOnly(path, bytes, true);
      EXPECT_EQ(w.open, errOK);
      EXPECT_EQ(w.data, DataBytes()) << "damaged values do not touch the data";
      // The values before the damaged record are there as they were; nothing at or after
      // it is ever read out of a record that does not fit.
      ASSERT_GE(w.values.size(), r) << "values before the damaged record were lost";
      for (size_t i = 0; i < r; ++i) EXPECT_EQ(w.values[i], Values()[i]);
      EXPECT_LE(w.values.size(), r);
      WriteFileBytes(path, bytes);
      OpenAndWalk(path, true, bytes.size());
    }
  }
}

TEST_F(ContainerCorruptionTest, NameLengthsThatDoNotFitTheirRecord) {
  const std::string path = Path("c.zrq");
  const Bytes valid = MakeValid(path);
  const std::vector<size_t> offsets = RecordOffsets(valid);
  ASSERT_EQ(offsets.size(), Values().size());
  for (size_t r = 0; r < offsets.size(); ++r) {
    const size_t at = offsets[r];
    tDWORD record_length = 0;
    std::memcpy(&record_length, valid.data() + at, 4);
    tDWORD longest = 0;
    for (size_t o : offsets) {
      tDWORD n = 0;
      std::memcpy(&n, valid.data() + o, 4);
      longest = std::max(longest, n);
    }
    struct Case {
      const char* name;
      tDWORD name_length;
    } cases[] = {
        {"0", 0},
        {"the record's value", record_length - 4},
        {"one past the record", record_length - 4 + 1},
        {"all ones", 0xFFFFFFFFu},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE("record " + std::to_string(r) + " name length " + k.name);
      Bytes bytes = valid;
      // NameLength is the record's first field, scrambled from key byte 0.
      for (int i = 0; i < 4; ++i)
        bytes[at + 4 + i] = static_cast<tBYTE>((k.name_length >> (8 * i)) ^ Key()[i]);
      Walk w = CheckReadOnly(path, bytes, true);
      EXPECT_EQ(w.open, errOK);
      for (const auto& [name, value] : w.values) {
        // A listed name and its value lie inside a record: NameLength, the name, its NUL
        // and the value fit the longest record of the file.
        EXPECT_LE(4 + name.size() + 1 + value.size(), size_t{longest}) << "'" << name << "'";
      }
      ASSERT_GE(w.values.size(), r);
      for (size_t i = 0; i < r; ++i) EXPECT_EQ(w.values[i], Values()[i]);
    }
  }
}

TEST_F(ContainerCorruptionTest, TruncatedAtEveryOffset) {
  const std::string path = Path("c.zrq");
  const Bytes valid = MakeValid(path);
  const ContainerHeader h = HeaderOf(valid);
  for (size_t cut = 0; cut < valid.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Bytes bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));
    Walk w = CheckReadOnly(path, bytes, true);
    EXPECT_EQ(w.open, errOK);
    if (cut < sizeof(ContainerHeader)) {
      // A header cut short is no header: the container is empty.
      EXPECT_EQ(w.data_size, 0u);
      EXPECT_TRUE(w.values.empty());
      EXPECT_EQ(w.enum_end, ERR_NOT_FOUND);
      continue;
    }
    // The data read is what the file still holds of it.
    size_t data_left = cut - sizeof(ContainerHeader);
    EXPECT_EQ(w.data.size(), std::min<size_t>(data_left, DataBytes().size()));
    // Every value read is a value the container had, under its name, and in its order.
    EXPECT_LE(w.values.size(), Values().size());
    for (size_t i = 0; i < w.values.size() && i < Values().size(); ++i)
      EXPECT_EQ(w.values[i], Values()[i]);
    if (cut < h.PropsOffset + h.PropsSize) {
      EXPECT_LT(w.values.size(), Values().size());
    }
  }
}

TEST_F(ContainerCorruptionTest, RecordsOfTheSameName) {
  const std::string path = Path("c.zrq");
  const Bytes data = DataBytes();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Bytes>> records;
  } cases[] = {
      {"two of one name", {{"cNP_HV_ID", BytesOf("first")}, {"cNP_HV_ID", BytesOf("second")}}},
      {"between others",
       {{"a", BytesOf("1")},
        {"cNP_HV_ID", BytesOf("x")},
        {"b", BytesOf("2")},
        {"cNP_HV_ID", BytesOf("y")}}},
      {"empty names", {{"", BytesOf("1")}, {"", BytesOf("2")}, {"", BytesOf("3")}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes bytes = ContainerFile(SCRAMBLE_XOR, Key(), data, k.records);
    Walk w = CheckReadOnly(path, bytes, true);
    EXPECT_EQ(w.open, errOK);
    EXPECT_EQ(w.data, data);
    // Every record is listed, and a name finds its first record.
    ASSERT_EQ(w.values.size(), k.records.size());
    for (size_t i = 0; i < w.values.size(); ++i) {
      EXPECT_EQ(w.values[i].first, k.records[i].first);
      auto first = std::find_if(k.records.begin(), k.records.end(),
                                [&](const auto& rec) { return rec.first == w.values[i].first; });
      EXPECT_EQ(w.values[i].second, first->second);
    }

    // Replacing the value of a doubled name keeps the container loadable.
    WriteFileBytes(path, bytes);
    ContainerSetup setup;
    setup.path = path;
    setup.open_mode = 0x71;
    hOBJECT c = Open(setup);
    ASSERT_NE(c, nullptr);
    const std::string doubled = k.records.back().first;
    EXPECT_EQ(M(c).SetNamedProp(c, nullptr, doubled.c_str(), "z", 1), errOK);
    EXPECT_EQ(ObjClose(c), errOK);
    Bytes after = ReadFileBytes(path);
    Walk again = OpenAndWalk(path, false, after.size());
    EXPECT_EQ(again.open, errOK);
    EXPECT_EQ(again.enum_end, ERR_END_OF_LIST) << "the rewritten container loads whole";
    ASSERT_FALSE(again.values.empty());
    EXPECT_EQ(again.values.back().first, doubled) << "the replaced value is written last";
  }
}

// A value set under a name that a damaged file holds twice must be the one read back, also
// after reopening: no old record of the name may be left to shadow it.
TEST_F(ContainerCorruptionTest, ReplacingADoubledNameReadsBackTheNewValue) {
  const std::string path = Path("c.zrq");
  WriteFileBytes(
      path, ContainerFile(SCRAMBLE_XOR, Key(), DataBytes(),
                          {{"cNP_HV_ID", BytesOf("first")}, {"cNP_HV_ID", BytesOf("second")}}));
  hOBJECT c = OpenWritable(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(M(c).SetNamedProp(c, nullptr, "cNP_HV_ID", "z", 1), errOK);
  EXPECT_EQ(ValueOf(c, "cNP_HV_ID"), BytesOf("z"));
  EXPECT_EQ(ObjClose(c), errOK);
  hOBJECT again = OpenReadOnly(path);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ValueOf(again, "cNP_HV_ID"), BytesOf("z"));
  EXPECT_EQ(ObjClose(again), errOK);
}

}  // namespace
}  // namespace hv::testing
