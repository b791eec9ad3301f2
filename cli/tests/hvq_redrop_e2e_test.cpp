// End-to-end tests of a file quarantined again at the same path: the same content is the
// object already stored, other content (with the same name, size and first 4 KiB, which
// make the identifier) an object of its own.
#include <nlohmann/json.hpp>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using nlohmann::json;

class HvqRedropTest : public HvqE2eTest {};

TEST_F(HvqRedropTest, TheSameContentIsAlreadyQuarantinedAndMoveRemovesIt) {
  const std::string file = home() + "/drop.php";
  WriteFile(file, "<?php evil(); ?>");
  RunResult r = Run({"store", "--move", "drop.php"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = r.out.substr(0, 16);

  WriteFile(file, "<?php evil(); ?>");
  r = Run({"store", "--move", "drop.php"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, id + "  " + file + "  (already quarantined as " + id + ")\n");
  EXPECT_FALSE(Exists(file)) << "the re-dropped original is removed";

  WriteFile(file, "<?php evil(); ?>");
  r = Run({"store", "--json", "drop.php"});
  EXPECT_EQ(r.status, 0) << r.err;
  json entries = json::parse(r.out);
  ASSERT_EQ(entries.size(), 1u) << r.out;
  EXPECT_EQ(entries[0]["id"], id);
  EXPECT_EQ(entries[0]["outcome"], "already quarantined");
  EXPECT_TRUE(Exists(file)) << "without --move the file stays";
  EXPECT_EQ(Run({"count"}).out, "1\n");
}

TEST_F(HvqRedropTest, OtherContentBehindTheFirst4KiBIsAnObjectOfItsOwn) {
  const std::string file = home() + "/big.bin";
  const std::string first = std::string(5000, 'A');
  const std::string second = std::string(4500, 'A') + std::string(500, 'B');
  WriteFile(file, first);
  RunResult r = Run({"store", "--move", "big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id1 = r.out.substr(0, 16);

  WriteFile(file, second);
  r = Run({"store", "--move", "--json", "big.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  json entries = json::parse(r.out);
  ASSERT_EQ(entries.size(), 1u) << r.out;
  const std::string id2 = entries[0]["id"];
  EXPECT_NE(id2, id1);
  EXPECT_EQ(entries[0]["outcome"], "stored with other content than an object of its name");
  EXPECT_EQ(entries[0]["differs_from"], id1);
  EXPECT_FALSE(Exists(file));

  // A third drop of the second content is that object; text says which case it was.
  WriteFile(file, second);
  r = Run({"store", "big.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, id2 + "  " + file + "  (already quarantined as " + id2 + ")\n");
  WriteFile(file, std::string(4500, 'A') + std::string(500, 'C'));
  r = Run({"store", "big.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string id3 = r.out.substr(0, 16);
  EXPECT_EQ(r.out, id3 + "  " + file + "  (stored as a new object: its content differs from " +
                       id1 + ", which has its name)\n");
  ASSERT_EQ(::unlink(file.c_str()), 0);

  // Each restores to its own bytes, under the name it was stored from.
  for (const auto& [id, content] : {std::pair{id1, first}, std::pair{id2, second}}) {
    json o = json::parse(Run({"show", "--json", id}).out);
    EXPECT_EQ(o["name"], file);
    r = Run({"restore", id, "--to", "out-" + id});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(home() + "/out-" + id), content) << id;
  }
  r = Run({"restore", id2});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(file), second);
  EXPECT_EQ(Run({"count"}).out, "3\n");
}

}  // namespace
}  // namespace hvq::testing
