// End-to-end tests of a store, and of restore targets, that someone else tries to turn
// against the user running hvq: a store folder others can change, entries of it that are no
// files, containers that lie about themselves.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

// Files to store go under home(), and each object is the file <identifier>.zrq in store(), so a
// test can replace, rename or patch a container directly between two runs of hvq. Run gives the
// exit status and both outputs, which the tests compare with the exact messages where the wording
// matters.
class HostileStoreTest : public HvqTest {
 protected:
  // Stores one file of this content; its identifier (16 digits).
  std::string StoreOne(const std::string& name, const std::string& content) {
    WriteFile(home() + "/" + name, content);
    RunResult r = Run({"store", name});
    EXPECT_EQ(r.status, 0) << r.err;
    // The output begins with the identifier. After a failed run the result may be shorter than 16
    // characters, as the expectation above does not stop the test.
    return r.out.substr(0, 16);
  }
  std::string ObjectFile(const std::string& id) { return store() + "/" + id + ".zrq"; }
};

// hvq is run in folders of others' files (a share's upload folder, say): a library left
// there under the name of one hvq needs is never loaded.
TEST_F(HostileStoreTest, ALibraryPlantedInTheCurrentFolderIsNeverLoaded) {
  const std::string folder = home() + "/uploads";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  WriteFile(folder + "/libxxhash.so.0", ReadFile(HV_PLANTED_LIBRARY));
  WriteFile(folder + "/sample", "sample");
  RunOptions in_folder;
  // The run has to start in the folder that holds the library, which is also where the marker file
  // is looked for.
  in_folder.cwd = folder;
  RunResult stored = Run({"store", "sample"}, in_folder);
  // Success is asked for too: a run that ended early would leave no marker either and prove
  // nothing.
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_FALSE(Exists(folder + "/PLANTED-LIBRARY-LOADED"));
}

TEST_F(HostileStoreTest, AStoreOthersCanChangeIsRefusedUnlessInsecureStoreIsGiven) {
  const std::string q = home() + "/q";
  ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, so the open mode is set separately.
  ASSERT_EQ(::chmod(q.c_str(), 0777), 0);
  WriteFile(home() + "/f", "data");
  RunResult r = Run({"--store", q, "store", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hvq: cannot use the store " + q + ": " + q +
                       " can be written by its group and others (chmod go-w " + q +
                       ", or give --insecure-store if you trust who can) (ERR_ACCESS_DENIED)\n");
  // The audit log is left out of the listing, as a refused run may write it; any other entry fails
  // the test.
  EXPECT_EQ(Sh("ls -A " + Quote(q) + " | grep -vx audit.jsonl"), "") << "nothing was stored";
  EXPECT_EQ(Run({"--store", q, "--insecure-store", "store", "f"}).status, 0);
  // Once the folder is private again, the option is no longer needed, and the count of 1 shows
  // that the run with --insecure-store did store the file.
  ASSERT_EQ(::chmod(q.c_str(), 0700), 0);
  EXPECT_EQ(Run({"--store", q, "count"}).out, "1\n");

  // A plain return, not a skip, so that for other users the checks above still count as passed.
  if (::geteuid() != 0) return;  // only root can give the folder away
  // Only the folder changes hands, not the files in it; its owner alone is enough for the refusal.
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

// The test does not make the store folder itself, so its mode is the one hvq gives it. Two files
// are stored in one run to cover the containers made in a batch.
TEST_F(HostileStoreTest, AMadeStoreIsPrivateAndItsContainersAreTheUsersAlone) {
  WriteFile(home() + "/f", "data");
  WriteFile(home() + "/g", "more data");
  RunResult r = Run({"store", "f", "g"});  // small files go in a batch
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sh("stat -c %a " + Quote(store())), "700\n");
  // The number of lines is asserted first, since the loop below would pass without checking
  // anything on empty output.
  ASSERT_EQ(Lines(r.out).size(), 2u);
  for (const std::string& line : Lines(r.out))
    EXPECT_EQ(Sh("stat -c %a " + Quote(store() + "/" + line.substr(0, 16) + ".zrq")), "600\n");
}

// Commands on the link's identifier must refuse it, list must name it without hiding the real
// object, and delete must remove the link but not what it leads to.
TEST_F(HostileStoreTest, ALinkInTheStoreIsNeverFollowedIsNamedAndDeleteRemovesIt) {
  const std::string id = StoreOne("f", "stored data");
  // A link under an object's name that leads to a container elsewhere: followed, it would
  // show, export and restore whatever its planter chose.
  ASSERT_EQ(Sh("cp " + Quote(ObjectFile(id)) + " " + Quote(home() + "/planted.zrq")), "");
  // The name has the form of an identifier, so commands find the link like any object. It leads to
  // a true copy of a container, so a refusal can come only from its being a link.
  const std::string link_id = "00000000000000aa";
  ASSERT_EQ(::symlink((home() + "/planted.zrq").c_str(), ObjectFile(link_id).c_str()), 0);
  const std::string why = "the store holds a symbolic link to " + home() +
                          "/planted.zrq under its name, not a stored object ('hvq delete " +
                          link_id + "' removes it) (ERR_OBJECT_REFUSED)\n";
  // Export and restore both aim at home()/out, so a link that was followed would leave a file for
  // the check after the loop to find.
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
  // verify reports the link as damage on its standard output, where the commands above write an
  // error.
  RunResult verify = Run({"verify", link_id});
  EXPECT_EQ(verify.status, 1);
  EXPECT_TRUE(Contains(verify.out, link_id + "  damaged: the store holds a symbolic link to "))
      << verify.out;

  // One refused entry makes the status 1, yet the other objects are still listed.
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
  // With the link gone nothing is left to complain about, so the status is 0 again.
  EXPECT_EQ(Run({"list"}).status, 0);
}

// Three containers are altered in different ways: one by its file name, two by a header field.
// Each must be flagged by list but not hidden, and a restore to the recorded name must be refused.
TEST_F(HostileStoreTest, AContainerThatLiesAboutItselfIsFlaggedAndRestoredOnlyWithTo) {
  const std::string moved = StoreOne("moved", "moved data");
  const std::string v2 = StoreOne("v2", "version two");
  const std::string wide = StoreOne("wide", "wide header");
  // With the originals gone, their absence later shows that the refused restores wrote nothing to
  // the recorded names.
  ASSERT_EQ(::unlink((home() + "/moved").c_str()), 0);
  ASSERT_EQ(::unlink((home() + "/v2").c_str()), 0);
  // Under another identifier's name; with a header of a version and of a size never written.
  const std::string renamed = std::string(moved.substr(0, 15)) + (moved[15] == '0' ? "1" : "0");
  // Only the last digit differs: one ending in 5 now ends in 0, one ending in 0 ends in 1. The
  // file name thus never equals the recorded identifier.
  ASSERT_EQ(::rename(ObjectFile(moved).c_str(), ObjectFile(renamed).c_str()), 0);
  // Overwrites four bytes in place, in the machine's byte order; without O_TRUNC the rest of the
  // container stays as it was.
  auto poke = [&](const std::string& id, off_t at, uint32_t value) {
    int fd = ::open(ObjectFile(id).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &value, sizeof(value), at), 4);
    ::close(fd);
  };
  // As the expected messages show, the version is at offset 4 of the header and the header's size
  // at offset 8.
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
    // The added newline makes sure that the message ends there.
    EXPECT_TRUE(Contains(list.err, line + "\n")) << line << "\n" << list.err;
  }
  nlohmann::json entries = nlohmann::json::parse(Run({"list", "--json"}).out);
  size_t flagged = 0;
  for (const auto& e : entries) {
    if (e.contains("doubts")) ++flagged;
  }
  EXPECT_EQ(flagged, 3u) << entries.dump();

  RunResult verify = Run({"verify", v2, wide});
  EXPECT_EQ(verify.status, 1);
  EXPECT_TRUE(Contains(verify.out, v2 + "  damaged: its container header has version 2, which is "
                                        "never written\n"))
      << verify.out;
  EXPECT_TRUE(Contains(verify.out, wide + "  damaged: its container header says it is 128 bytes"))
      << verify.out;

  // Without --to the target would come from the container's own record, which is doubted along
  // with the rest.
  for (const std::string& id : {renamed, v2}) {
    RunResult r = Run({"restore", id});
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_TRUE(Contains(r.err, "so its stored name is not trusted either (give --to)")) << r.err;
  }
  EXPECT_FALSE(Exists(home() + "/moved"));
  EXPECT_FALSE(Exists(home() + "/v2"));
  // Only the file name was wrong here, so with a target chosen by the user the content comes back
  // whole.
  RunResult to = Run({"restore", renamed, "--to", home() + "/chosen"});
  EXPECT_EQ(to.status, 0) << to.err;
  EXPECT_EQ(ReadFile(home() + "/chosen"), "moved data");
}

// The two leftovers differ in one thing: a lock on the second. The restore must remove the
// unlocked one and leave the locked one alone.
TEST_F(HostileStoreTest, ARestoreAppearsWholeAndRemovesWhatKilledRestoresLeftBeside) {
  const std::string id = StoreOne("f", "restored data");
  ASSERT_EQ(::mkdir((home() + "/out").c_str(), 0700), 0);
  WriteFile(home() + "/out/.hvcopy-999999-0", "left by a killed restore");
  WriteFile(home() + "/out/.hvcopy-999999-1", "being written by another");
  int held = ::open((home() + "/out/.hvcopy-999999-1").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // The lock lasts until held is closed, so it has to be taken before the restore runs. LOCK_NB
  // makes the call fail at once instead of waiting.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  RunResult r = Run({"restore", id, "--to", home() + "/out/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/out/f"), "restored data");
  EXPECT_FALSE(Exists(home() + "/out/.hvcopy-999999-0"));
  EXPECT_TRUE(Exists(home() + "/out/.hvcopy-999999-1")) << "its maker still holds it";
  ::close(held);
  // The same in the store folder, at the next run that opens it.
  WriteFile(store() + "/.hvcopy-999999-2", "left by a killed store");
  // Even a command that only counts opens the store folder, and that is enough to clear the
  // leftover there.
  EXPECT_EQ(Run({"count"}).out, "1\n");
  EXPECT_FALSE(Exists(store() + "/.hvcopy-999999-2"));
  // A name taken meanwhile is never written over, and nothing of the restore stays.
  r = Run({"restore", id, "--to", home() + "/out/f"});
  EXPECT_EQ(r.status, 1);
  // The second leftover is still there although its lock was released above: the refused restore
  // did not remove it, and added no file of its own.
  EXPECT_EQ(Sh("ls -A " + Quote(home() + "/out")), ".hvcopy-999999-1\nf\n");
}

// Restores by root into folders a user controls. The user (uid 65534) owns home/u and the
// folder u/d where a file was stored from; root owns home/rootdir.
class HostileTargetTest : public HostileStoreTest {
 protected:
  // The skip comes before any folder is made, and a skip in SetUp keeps the test body from
  // running. home() gets 0755 so that uid 65534 can pass through it to the folder it owns.
  void SetUp() override {
    HostileStoreTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "a restore by root into a user's folders";
    ASSERT_EQ(::chmod(home().c_str(), 0755), 0);
    for (const char* d : {"u", "u/d", "rootdir", "r"}) {
      ASSERT_EQ(::mkdir((home() + "/" + d).c_str(), 0755), 0) << d;
    }
    ASSERT_EQ(::chown((home() + "/u").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((home() + "/u/d").c_str(), 65534, 65534), 0);
  }
  // The user swaps u/d for a link of theirs to root's folder.
  void SwapForLink() {
    // The old folder stays reachable as u/d.old. lchown gives the user the link itself; chown
    // would follow it and give away rootdir, and the tests would no longer show a user's link
    // leading into root's folder.
    ASSERT_EQ(::rename((home() + "/u/d").c_str(), (home() + "/u/d.old").c_str()), 0);
    ASSERT_EQ(::symlink((home() + "/rootdir").c_str(), (home() + "/u/d").c_str()), 0);
    ASSERT_EQ(::lchown((home() + "/u/d").c_str(), 65534, 65534), 0);
  }
  // Dot files are listed too, so an unfinished .hvcopy- file would also show up.
  std::string RootDir() { return Sh("ls -A " + Quote(home() + "/rootdir")); }
};

TEST_F(HostileTargetTest, ALinkAUserPutOnTheWayIsNotFollowedByRootsRestore) {
  // Storing from u/d records a name on that way, so even a restore without --to has to pass the
  // link.
  const std::string id = StoreOne("u/d/evil.sh", "#!/bin/sh\necho pwned\n");
  ASSERT_EQ(::unlink((home() + "/u/d/evil.sh").c_str()), 0);
  SwapForLink();
  const std::string why =
      "a folder on the way is a symbolic link that root does not follow: " + home() +
      "/u/d belongs to uid 65534";
  // The link is met four ways: through the recorded name, as the parent of a given file, as the
  // target folder itself, and with --overwrite, which must not lift the refusal.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"restore", id},
           {"restore", id, "--to", home() + "/u/d/x"},
           {"restore", id, "--to", home() + "/u/d/"},
           {"restore", id, "--overwrite", "--to", home() + "/u/d/x"}}) {
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_TRUE(Contains(r.err, why)) << r.err;
  }
  EXPECT_EQ(RootDir(), "") << "nothing was made in root's folder";

  // The same link for its owner is theirs to follow.
  RunOptions nobody;
  nobody.as_nobody = true;
  nobody.env["HVQ_STORE"] = home() + "/nobody-store";
  // The user gets a store of their own, as one belonging to another user would be refused.
  ASSERT_EQ(::mkdir((home() + "/nobody-store").c_str(), 0700), 0);
  ASSERT_EQ(::chown((home() + "/nobody-store").c_str(), 65534, 65534), 0);
  // rootdir is opened for writing, so that the user's restore depends on the rule for links and
  // not on the folder's mode.
  ASSERT_EQ(::chmod((home() + "/rootdir").c_str(), 0777), 0);
  WriteFile(home() + "/u/d.old/mine", "theirs");
  ASSERT_EQ(::chown((home() + "/u/d.old/mine").c_str(), 65534, 65534), 0);
  RunResult stored = Run({"store", home() + "/u/d.old/mine"}, nobody);
  ASSERT_EQ(stored.status, 0) << stored.err;
  RunResult r = Run({"restore", stored.out.substr(0, 16), "--to", home() + "/u/d/mine"}, nobody);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/rootdir/mine"), "theirs");
}

TEST_F(HostileTargetTest, RootsOwnLinkInRootsFolderIsFollowed) {
  const std::string id = StoreOne("f", "data");
  // The target is relative to r, so r/run leads to home()/rootdir. Link and folder both belong to
  // root, which is what sets this case apart from the refused one.
  ASSERT_EQ(::symlink("../rootdir", (home() + "/r/run").c_str()), 0);  // as /var/run -> /run
  RunResult r = Run({"restore", id, "--to", home() + "/r/run/f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/rootdir/f"), "data");
}

// The folder is swapped while the restore is writing, after its path has been walked. The file
// must then land in the folder that was walked, wherever that has been moved, and not where the
// path leads now.
TEST_F(HostileTargetTest, AFolderSwappedForALinkDuringALargeRestoreChangesNothing) {
  // 48 MiB, or 50331648 bytes, so that the restore runs long enough to be caught halfway.
  const std::string content(48u << 20, 'x');
  const std::string id = StoreOne("u/d/big", content);
  ASSERT_EQ(::unlink((home() + "/u/d/big").c_str()), 0);
  const pid_t pid = Start({"restore", id});
  // Once the restore is under way (its file is being built in u/d), the folder is swapped.
  bool swapped = false;
  // Looks up to 20000 times with 200 microseconds of sleep between, at least 4 seconds in all, and
  // stops at the first sight of the unfinished file.
  for (int i = 0; i < 20000 && !swapped; ++i) {
    if (Sh("ls -A " + Quote(home() + "/u/d")).find(".hvcopy-") != std::string::npos) {
      SwapForLink();
      swapped = true;
    } else {
      ::usleep(200);
    }
  }
  RunResult r = Finish(pid);
  // A restore that was never caught fails the test, since the checks below would then say nothing
  // about the swap.
  ASSERT_TRUE(swapped) << "the restore ended before it could be caught: " << r.out;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RootDir(), "") << "nothing reached root's folder";
  EXPECT_EQ(ReadFile(home() + "/u/d.old/big"), content) << "the folder walked got the file";
}

}  // namespace
}  // namespace hvq::testing
