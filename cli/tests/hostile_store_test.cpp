// End-to-end tests of a store, and of restore targets, that someone else tries to turn
// against the user running hvq: a store folder others can change, entries of it that are no
// files, containers that lie about themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

class HostileStoreTest : public HvqTest {
 protected:
  // Stores one file of this content; its identifier (16 digits).
  std::string StoreOne(const std::string& name, const std::string& content) {
    WriteFile(home() + "/" + name, content);
    RunResult r = Run({"store", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 16);
  }
  std::string ObjectFile(const std::string& id) { return store() + "/" + id + ".zrq"; }
};

TEST_F(HostileStoreTest, AStoreOthersCanChangeIsRefusedUnlessInsecureStoreIsGiven) {
  const std::string q = home() + "/q";
  ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(q.c_str(), 0777), 0);
  WriteFile(home() + "/f", "data");
  RunResult r = Run({"--store", q, "store", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hvq: cannot use the store " + q + ": " + q +
                       " can be written by its group and others (chmod go-w " + q +
                       ", or give --insecure-store if you trust who can) (ERR_ACCESS_DENIED)\n");
  EXPECT_EQ(Sh("ls -A " + Quote(q) + " | grep -vx audit.jsonl"), "") << "nothing was stored";
  EXPECT_EQ(Run({"--store", q, "--insecure-store", "store", "f"}).status, 0);
  ASSERT_EQ(::chmod(q.c_str(), 0700), 0);
  EXPECT_EQ(Run({"--store", q, "count"}).out, "1\n");

  if (::geteuid() != 0) return;  // only root can give the folder away
  ASSERT_EQ(::chown(q.c_str(), 65534, 65534), 0);
  r = Run({"--store", q, "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err.rfind("hvq: cannot use the store " + q + ": " + q +
                      " belongs to uid 65534, not to you or root (make it yours: chown 0 " + q,
                  0),
      0u)
      << r.err;
  RunOptions nobody;
  nobody.as_nobody = true;
  GiveHomeToNobody();
  EXPECT_EQ(Run({"--store", q, "count"}, nobody).out, "1\n") << "its owner may use it";
}

TEST_F(HostileStoreTest, AMadeStoreIsPrivateAndItsContainersAreTheUsersAlone) {
  WriteFile(home() + "/f", "data");
  WriteFile(home() + "/g", "more data");
  RunResult r = Run({"store", "f", "g"});  // small files go in a batch
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sh("stat -c %a " + Quote(store())), "700\n");
  ASSERT_EQ(Lines(r.out).size(), 2u);
  for (const std::string& line : Lines(r.out))
    EXPECT_EQ(Sh("stat -c %a " + Quote(store() + "/" + line.substr(0, 16) + ".zrq")), "600\n");
}

TEST_F(HostileStoreTest, ALinkInTheStoreIsNeverFollowedIsNamedAndDeleteRemovesIt) {
  const std::string id = StoreOne("f", "stored data");
  // A link under an object's name that leads to a container elsewhere: followed, it would
  // show, export and restore whatever its planter chose.
  ASSERT_EQ(Sh("cp " + Quote(ObjectFile(id)) + " " + Quote(home() + "/planted.zrq")), "");
  const std::string link_id = "00000000000000aa";
  ASSERT_EQ(::symlink((home() + "/planted.zrq").c_str(), ObjectFile(link_id).c_str()), 0);
  const std::string why = "the store holds a symbolic link to " + home() +
                          "/planted.zrq under its name, not a stored object ('hvq delete " +
                          link_id + "' removes it) (ERR_OBJECT_REFUSED)\n";
  const struct {
    std::vector<std::string> args;
    std::string verb;
  } refused[] = {
      {{"show", link_id}, "show"},
      {{"export", link_id, "-o", home() + "/out"}, "export"},
      {{"restore", link_id, "--to", home() + "/out"}, "restore"},
      {{"update", link_id, "--reason", "x"}, "update"},
  };
  for (const auto& c : refused) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, 1) << c.verb;
    EXPECT_EQ(r.err, "hvq: cannot " + c.verb + " " + link_id + ": " + why) << c.verb;
  }
  EXPECT_FALSE(Exists(home() + "/out"));

  RunResult list = Run({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(Lines(list.out).size(), 1u) << "the real object is listed: " << list.out;
  EXPECT_EQ(list.err, "hvq: cannot read " + ObjectFile(link_id) + ": it is a symbolic link to " +
                          home() + "/planted.zrq, not a stored object ('hvq delete " + link_id +
                          "' removes it) (ERR_OBJECT_REFUSED)\n");

  RunResult del = Run({"delete", link_id});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "deleted " + link_id + "  (a symbolic link to " + home() + "/planted.zrq)\n");
  EXPECT_FALSE(Exists(ObjectFile(link_id)));
  EXPECT_TRUE(Exists(home() + "/planted.zrq")) << "what the link led to stays";
  EXPECT_EQ(Run({"list"}).status, 0);
}

TEST_F(HostileStoreTest, AContainerThatLiesAboutItselfIsFlaggedAndRestoredOnlyWithTo) {
  const std::string moved = StoreOne("moved", "moved data");
  const std::string v2 = StoreOne("v2", "version two");
  const std::string wide = StoreOne("wide", "wide header");
  ASSERT_EQ(::unlink((home() + "/moved").c_str()), 0);
  ASSERT_EQ(::unlink((home() + "/v2").c_str()), 0);
  // Under another identifier's name; with a header of a version and of a size never written.
  const std::string renamed = std::string(moved.substr(0, 15)) + (moved[15] == '0' ? "1" : "0");
  ASSERT_EQ(::rename(ObjectFile(moved).c_str(), ObjectFile(renamed).c_str()), 0);
  auto poke = [&](const std::string& id, off_t at, uint32_t value) {
    int fd = ::open(ObjectFile(id).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, sizeof(value), at), 4);
    ::close(fd);
  };
  poke(v2, 4, 2);
  poke(wide, 8, 128);

  RunResult list = Run({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(Lines(list.out).size(), 3u) << "flagged, and still listed: " << list.out;
  for (const std::string& line :
       {"hvq: cannot trust " + renamed + ": it records the identifier " + moved +
            ", not the one of its file name (restore it only with --to) (ERR_BAD_PROPERTY_VALUE)",
        "hvq: cannot trust " + v2 +
            ": its container header has version 2, which is never written (restore it only with "
            "--to) (ERR_BAD_PROPERTY_VALUE)",
        "hvq: cannot trust " + wide +
            ": its container header says it is 128 bytes, a size that is never written (restore "
            "it only with --to) (ERR_BAD_PROPERTY_VALUE)"}) {
    EXPECT_TRUE(Contains(list.err, line + "\n")) << line << "\n" << list.err;
  }
  nlohmann::json entries = nlohmann::json::parse(Run({"list", "--json"}).out);
  size_t flagged = 0;
  for (const auto& e : entries) {
    if (e.contains("doubts")) ++flagged;
  }
  EXPECT_EQ(flagged, 3u) << entries.dump();

  for (const std::string& id : {renamed, v2}) {
    RunResult r = Run({"restore", id});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_TRUE(Contains(r.err, "so its stored name is not trusted either (give --to)")) << r.err;
  }
  EXPECT_FALSE(Exists(home() + "/moved"));
  EXPECT_FALSE(Exists(home() + "/v2"));
  RunResult to = Run({"restore", renamed, "--to", home() + "/chosen"});
  EXPECT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(ReadFile(home() + "/chosen"), "moved data");
}

}  // namespace
}  // namespace hvq::testing
