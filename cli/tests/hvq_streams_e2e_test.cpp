// End-to-end tests of named streams: files whose paths hold colons, streams that cannot be
// kept, and the bytes of a stored stream.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using nlohmann::json;

class HvqStreamsTest : public HvqE2eTest {
 protected:
  // Gives the file at path a named stream in the layout Samba keeps it.
  void AddStream(const std::string& path, const std::string& name, const std::string& data) {
    ASSERT_EQ(Sh("setfattr -n " + Quote("user.DosStream." + name + ":$DATA") + " -v 0x" +
                 Hex(data) + "00 " + Quote(path) + " && echo ok"),
              "ok\n");
  }
  // The named streams of the file at path as getfattr shows them.
  std::string Streams(const std::string& path) {
    return Sh("getfattr --absolute-names -d -m user.DosStream -e hex " + Quote(path) +
              " | grep -v '^# file'");
  }
};

TEST_F(HvqStreamsTest, AColonAnywhereInThePathKeepsTheStreamsOnStoreAndRestore) {
  ASSERT_EQ(::mkdir((home() + "/a:b").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home() + "/dir:x").c_str(), 0755), 0);
  const std::vector<std::string> files = {"a:b/f.txt", "c:d.txt", "e:"};
  for (const std::string& f : files) {
    WriteFile(home() + "/" + f, "content of " + f);
    AddStream(home() + "/" + f, "Zone.Identifier", "[ZoneTransfer] " + f);
  }
  std::vector<uint64_t> ids = Store(files);
  ASSERT_EQ(ids.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const std::string path = home() + "/" + files[i];
    const std::string before = Streams(path);
    json o = json::parse(Run({"show", "--json", IdText(ids[i])}).out);
    ASSERT_EQ(o["streams"].size(), 1u) << o.dump();
    EXPECT_EQ(o["streams"][0]["name"], "Zone.Identifier");

    const std::string to = "dir:x/" + std::to_string(i);
    RunResult r = Run({"restore", IdText(ids[i]), "--to", to});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Streams(home() + "/" + to), before);

    ASSERT_EQ(::unlink(path.c_str()), 0);
    r = Run({"restore", IdText(ids[i])});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Streams(path), before);
    EXPECT_EQ(ReadFile(path), "content of " + files[i]);
  }
  EXPECT_FALSE(Exists(home() + "/c")) << "no file named after the part before a colon";
  EXPECT_FALSE(Exists(home() + "/e"));
}

}  // namespace
}  // namespace hvq::testing
