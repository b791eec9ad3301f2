/*
 * Takes the record through a real kernel's serialiser: fields are written, serialised, read back
 * into a second record and compared. The fixture registers the type before each test, since the
 * serialiser finds a type through its registration. Further tests cover damaged bytes, texts at
 * the size limit and the fields that describe the running process.
 */
#include "cli/info_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/testing/kernel_test.h"

namespace hvq {
namespace {

class InfoRecordTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(RegisterInfoRecordType(root()), errOK);
  }

  // Asks for the size first with no buffer, then serialises into a buffer of exactly that size.
  std::vector<char> Serialize(InfoRecord* r) {
    tDWORD size = 0;
    EXPECT_EQ(Root(root())->Serialize(root(), AsRecord(r), -1, nullptr, 0, &size, 3), errOK);
    std::vector<char> bytes(size);
    EXPECT_EQ(Root(root())->Serialize(root(), AsRecord(r), -1, bytes.data(), size, &size, 3),
              errOK);
    return bytes;
  }

  // The serialiser takes the address of the target pointer; here it already points to an
  // initialised record, which is to be filled in place.
  tERROR Deserialize(const std::vector<char>& bytes, InfoRecord* r) {
    SerializableRecord* target = AsRecord(r);
    tDWORD used = 0;
    return Root(root())->Deserialize(root(), &target, bytes.data(),
                                     static_cast<tDWORD>(bytes.size()), &used);
  }
};

TEST_F(InfoRecordTest, RoundTripsThroughTheSerialiser) {
  InfoRecord in;
  InitInfoRecord(&in);
  InfoFields fields{"Eicar-Test-Signature", "alice", "host1", "hvq 0.1.0", 1000};
  ASSERT_TRUE(WriteInfoFields(fields, &in));
  std::vector<char> bytes = Serialize(&in);

  InfoRecord out;
  InitInfoRecord(&out);
  ASSERT_EQ(Deserialize(bytes, &out), errOK);
  InfoFields back = ReadInfoFields(out);
  EXPECT_EQ(back.reason, fields.reason);
  EXPECT_EQ(back.user, fields.user);
  EXPECT_EQ(back.host, fields.host);
  EXPECT_EQ(back.tool, fields.tool);
  EXPECT_EQ(back.uid, 1000u);
  // SetUp registered the type already, so this call meets the existing registration.
  EXPECT_EQ(RegisterInfoRecordType(root()), errOK) << "a second registration is fine";
}

TEST_F(InfoRecordTest, DamagedBytesAreRefusedAndLeaveTheRecordAlone) {
  InfoRecord in;
  InitInfoRecord(&in);
  ASSERT_TRUE(WriteInfoFields({"reason", "u", "h", "t", 1}, &in));
  std::vector<char> bytes = Serialize(&in);

  InfoRecord out;
  InitInfoRecord(&out);
  ASSERT_TRUE(WriteInfoFields({"kept", "", "", "", 7}, &out));
  // One byte short at the end, and below one changed byte at the start: both must fail without
  // touching the values set above.
  std::vector<char> cut(bytes.begin(), bytes.end() - 1);
  EXPECT_LT(Deserialize(cut, &out), 0);
  std::vector<char> bad = bytes;
  bad[0] ^= 0x55;
  EXPECT_LT(Deserialize(bad, &out), 0);
  EXPECT_EQ(ReadInfoFields(out).reason, "kept");
  EXPECT_EQ(ReadInfoFields(out).uid, 7u);
}

TEST_F(InfoRecordTest, TextsThatDoNotFitAreRefused) {
  InfoRecord r;
  InitInfoRecord(&r);
  // 1023 characters plus the NUL fill the field exactly; the next push_back goes one over.
  InfoFields f{std::string(kReasonSize - 1, 'x'), "u", "h", "t", 0};
  EXPECT_TRUE(WriteInfoFields(f, &r));
  f.reason.push_back('x');
  EXPECT_FALSE(WriteInfoFields(f, &r));
  EXPECT_EQ(ReadInfoFields(r).reason.size(), kReasonSize - 1) << "the record is unchanged";
  // The explicit length 3 keeps the NUL inside the string; without it the text would end after
  // "a".
  f.reason = std::string("a\0b", 3);
  EXPECT_FALSE(WriteInfoFields(f, &r));
}

TEST_F(InfoRecordTest, CurrentInfoNamesThisProcess) {
  InfoFields f = CurrentInfo("why");
  EXPECT_EQ(f.reason, "why");
  EXPECT_EQ(f.uid, static_cast<uint32_t>(::geteuid()));
  EXPECT_FALSE(f.user.empty());
  EXPECT_EQ(f.tool.rfind("hvq ", 0), 0u) << f.tool;
}

}  // namespace
}  // namespace hvq
