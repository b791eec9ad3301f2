// End-to-end tests of named streams: files whose paths hold colons, streams that cannot be
// kept, and the bytes of a stored stream.
#include <sys/stat.h>
#include <sys/statfs.h>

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

TEST_F(HvqStreamsTest, AStreamThatCannotBeKeptFailsTheRestoreAndTheOthersArrive) {
  struct statfs fs {};
  ASSERT_EQ(::statfs(home().c_str(), &fs), 0);
  if (fs.f_type != 0xEF53) GTEST_SKIP() << "needs ext4, whose extended attributes hold ~4 KiB";
  // Kept beside the file in the depot store, a stream of 60,000 bytes is stored as any other.
  const std::string f = home() + "/f";
  WriteFile(f, "content");
  ASSERT_EQ(::mkdir((home() + "/.f.streams").c_str(), 0700), 0);
  const std::string big = Content(60000, 3);
  WriteFile(home() + "/.f.streams/a_small", "tiny");
  WriteFile(home() + "/.f.streams/big", big);
  WriteFile(home() + "/.f.streams/z_small", "tiny too");
  RunResult r = Run({"--streams", "depot", "store", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = r.out.substr(0, 16);
  ASSERT_EQ(Sh("rm -r " + Quote(f) + " " + Quote(home() + "/.f.streams") + " && echo ok"), "ok\n");

  // Restored into extended attributes: the content and the streams that fit arrive, the one
  // that does not is named with its size and why.
  r = Run({"restore", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "hvq: cannot restore " + id + ": restored to " + f +
                       ", but not its stream big (60000 bytes): this file system's extended "
                       "attributes cannot hold it (--streams depot, or another file system, can) "
                       "(ERR_FAILED)\n");
  EXPECT_EQ(ReadFile(f), "content");
  const std::string kept = Streams(f);
  EXPECT_TRUE(Contains(kept, "user.DosStream.a_small:$DATA=0x" + Hex("tiny") + "00")) << kept;
  EXPECT_TRUE(Contains(kept, "user.DosStream.z_small:$DATA=0x" + Hex("tiny too") + "00")) << kept;
  EXPECT_FALSE(Contains(kept, "user.DosStream.big")) << kept;

  // Its bytes are not out of reach, and the depot store holds it.
  r = Run({"export", "--stream", "big", id, "-o", "big.out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/big.out"), big);
  r = Run({"export", "--stream", "none", id});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "it has no stream none (it has a_small, big, z_small)")) << r.err;
  r = Run({"--streams", "depot", "restore", id, "--to", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/.g.streams/big"), big);
}

TEST_F(HvqStreamsTest, AStoreSaysWhichStreamItCouldNotKeep) {
  const std::string f = home() + "/f";
  WriteFile(f, "content");
  ASSERT_EQ(::mkdir((home() + "/.f.streams").c_str(), 0700), 0);
  WriteFile(home() + "/.f.streams/huge", Content((1 << 20) + 1, 4));
  WriteFile(home() + "/.f.streams/small", "kept");
  RunResult r = Run({"--streams", "depot", "store", "f"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  const std::string id = r.out.substr(0, 16);
  EXPECT_EQ(r.err, "hvq: cannot store f: stored as " + id +
                       ", but not its stream huge (1048577 bytes): it is larger than 1 MiB, the "
                       "most a stored stream holds (ERR_FAILED)\n");
  EXPECT_TRUE(Exists(f)) << "a plain store leaves the original";
  json o = json::parse(Run({"show", "--json", id}).out);
  ASSERT_EQ(o["streams"].size(), 1u) << o.dump();
  EXPECT_EQ(o["streams"][0]["name"], "small");
}

}  // namespace
}  // namespace hvq::testing
