// End-to-end tests of what a user types and what hvq writes for it: export's output file,
// empty values, and messages that name the cause.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

class HvqInputTest : public HvqE2eTest {
 protected:
  // Entries of a folder whose names start with ".hvcopy-" (temporary files left behind).
  std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".hvcopy-", 0) == 0) found.push_back(name);
    }
    return found;
  }
};

TEST_F(HvqInputTest, ExportBuildsItsFileBesideTheTargetAndReplacesOnlyWithOverwrite) {
  const std::string content = Content(300000, 17);
  WriteFile(home() + "/data", content);
  std::vector<uint64_t> ids = Store({"data"});
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = IdText(ids[0]);
  const std::string old = "old bytes that must stay";
  WriteFile(home() + "/existing", old);

  RunResult r = Run({"export", id, "-o", "existing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hvq: cannot export " + id +
                       ": existing already exists (use --overwrite to replace it) "
                       "(ERR_ALREADY_EXISTS)\n");
  EXPECT_EQ(ReadFile(home() + "/existing"), old);

  // A write that fails halfway (a file size limit stands in for a full disk) leaves the old
  // file byte for byte and nothing beside it.
  int status = -1;
  Sh("cd " + Quote(home()) + " && trap '' XFSZ && ulimit -f 64 && " + Quote(HVQ_BINARY) +
         " --store " + Quote(store()) + " export --overwrite " + id + " -o existing 2>/dev/null",
     &status);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(ReadFile(home() + "/existing"), old);
  EXPECT_EQ(Temporaries(home()), std::vector<std::string>{});

  r = Run({"export", "--overwrite", id, "-o", "existing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/existing"), content);
  struct stat st;
  ASSERT_EQ(::stat((home() + "/existing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "what was quarantined is its owner's alone";

  // A folder in the way is named as such, with or without --overwrite.
  ASSERT_EQ(::mkdir((home() + "/folder").c_str(), 0700), 0);
  for (bool overwrite : {false, true}) {
    std::vector<std::string> args = {"export", id, "-o", "folder"};
    if (overwrite) args.push_back("--overwrite");
    r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "hvq: cannot export " + id + ": folder is a directory (ERR_INVALID_PARAMETER)\n");
  }
  EXPECT_EQ(Temporaries(home()), std::vector<std::string>{});
}

TEST_F(HvqInputTest, FailuresNameTheirCause) {
  WriteFile(home() + "/f", "content");
  WriteFile(home() + "/g", "other");
  std::vector<uint64_t> ids = Store({"f", "g"});
  ASSERT_EQ(ids.size(), 2u);
  const std::string f = IdText(ids[0]), g = IdText(ids[1]);
  // A folder where the file was, and a link where the other was: neither is replaced.
  ASSERT_EQ(::unlink((home() + "/f").c_str()), 0);
  ASSERT_EQ(::mkdir((home() + "/f").c_str(), 0700), 0);
  ASSERT_EQ(::unlink((home() + "/g").c_str()), 0);
  WriteFile(home() + "/elsewhere", "kept");
  ASSERT_EQ(::symlink("elsewhere", (home() + "/g").c_str()), 0);
  for (bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite);
    const std::string code = overwrite ? "ERR_ACCESS_DENIED" : "ERR_ALREADY_EXISTS";
    std::vector<std::string> args = {"restore", f, g};
    if (overwrite) args.push_back("--overwrite");
    RunResult r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hvq: cannot restore " + f + ": " + home() + "/f is a directory (" + code +
                         ")\nhvq: cannot restore " + g + ": " + home() + "/g is a symbolic link (" +
                         code + ")\n");
  }
  EXPECT_EQ(ReadFile(home() + "/elsewhere"), "kept");

  // A file that gives more bytes than its size said when its store began has changed.
  RunResult r = Run({"store", "/proc/self/status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "hvq: cannot store /proc/self/status: changed while it was being stored (nothing was "
            "kept; store it again once it is quiet) (ERR_FAILED)\n");
  EXPECT_EQ(Run({"count"}).out, "2\n");
}

}  // namespace
}  // namespace hvq::testing
