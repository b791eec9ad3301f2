/*
 * Checks how the store folder is chosen, made and judged. The choice is a table of cases: each
 * hands StoreFolder a map in place of the real environment, so only the working folder comes from
 * the running process. The other tests work on real folders under the fixture's tmp(), because
 * modes, owners and links have to come from a file system. Cases with another owner need root and
 * are skipped for other users.
 */
#include "cli/store_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "kernel/testing/kernel_test.h"

namespace hvq {
namespace {

// A name missing from vars reads as null and one set to "" as an empty text, so both kinds of
// unset variable can be tested. An empty result fails the test with StoreFolder's error.
std::string Folder(const std::map<std::string, std::string>& vars, const std::string& option = "",
                   const std::string& configured = "", uid_t uid = 1000) {
  std::string error;
  std::string folder = StoreFolder(
      option, configured,
      [&](const char* name) -> const char* {
        auto it = vars.find(name);
        // The pointer leads into the caller's map, which stays unchanged until StoreFolder has
        // returned.
        return it == vars.end() ? nullptr : it->second.c_str();
      },
      uid, &error);
  EXPECT_FALSE(folder.empty()) << error;
  return folder;
}

std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
}

// Rows that stop early take the defaults of the last members: no configured store and uid 1000.
// Relative values, such as rel/q in $HVQ_STORE, are expected below Cwd().
TEST(StorePathTest, ChoosesOptionThenEnvironmentThenConfigurationThenTheUsersDefault) {
  const struct {
    std::map<std::string, std::string> env;
    std::string option;
    std::string folder;
    std::string configured = "";
    uid_t uid = 1000;
  } cases[] = {
      {{{"HOME", "/home/u"}}, "", "/home/u/.local/share/hvq/store"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}}, "", "/data/hvq/store"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "relative"}}, "", "/home/u/.local/share/hvq/store"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, "", "/home/u/.local/share/hvq/store"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"HVQ_STORE", "/q"}}, "", "/q"},
      {{{"HOME", "/home/u"}, {"HVQ_STORE", ""}}, "", "/home/u/.local/share/hvq/store"},
      {{{"HOME", "/home/u"}, {"HVQ_STORE", "/q"}}, "/opt/store", "/opt/store"},
      {{{"HVQ_STORE", "rel/q"}}, "", Cwd() + "/rel/q"},
      {{}, "here", Cwd() + "/here"},
      // The configuration file's store comes after --store and $HVQ_STORE.
      {{{"HOME", "/home/u"}}, "", "/etc/q", "/etc/q"},
      {{{"HOME", "/home/u"}, {"HVQ_STORE", "/q"}}, "", "/q", "/etc/q"},
      {{{"HOME", "/home/u"}}, "/opt/store", "/opt/store", "/etc/q"},
      // Root's default is the machine's store; a configured one still wins.
      {{{"HOME", "/root"}, {"XDG_DATA_HOME", "/data"}}, "", kSystemStore, "", 0},
      {{{"HOME", "/root"}}, "", "/etc/q", "/etc/q", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Folder(c.env, c.option, c.configured, c.uid), c.folder) << c.folder;
}

class MakeFoldersTest : public hv::testing::KernelTest {};

TEST_F(MakeFoldersTest, MakesMissingParentsPrivateAndRefusesAFile) {
  std::string folder = tmp() + "/a/b/store";
  std::string error;
  ASSERT_EQ(MakeFolders(folder, &error), 0) << error;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The topmost made parent is checked too. The mask 077 keeps the bits of group and others: 0700
  // leaves 0, while 0755 would leave 055 and fail.
  ASSERT_EQ(::stat((tmp() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "made folders are private";
  EXPECT_EQ(MakeFolders(folder, &error), 0) << "an existing folder is fine";

  // When creat fails it gives -1, close then fails as well, and the assertion stops the test.
  ASSERT_EQ(::close(::creat((tmp() + "/file").c_str(), 0600)), 0);
  EXPECT_EQ(MakeFolders(tmp() + "/file", &error), ENOTDIR);
  EXPECT_NE(MakeFolders(tmp() + "/file/store", &error), 0);
  EXPECT_NE(error.find(tmp() + "/file"), std::string::npos) << error;
}

TEST_F(MakeFoldersTest, AStoreSomeoneElseCouldChangeNamesTheFolderAndTheFix) {
  const uid_t me = ::geteuid();
  const std::string t = tmp();
  // The chmod is needed because mkdir's mode is cut by the umask: with 022, a wanted 0777 would
  // become 0755. Parents must be made before the folders in them.
  auto dir = [&](const std::string& name, mode_t mode) {
    ASSERT_EQ(::mkdir((t + "/" + name).c_str(), 0700), 0) << name;
    ASSERT_EQ(::chmod((t + "/" + name).c_str(), mode), 0) << name;
  };
  dir("mine", 0700);
  dir("group", 0770);
  dir("sticky-store", 01777);
  dir("open", 0777);
  dir("open/q", 0700);
  dir("tmp-like", 01777);
  dir("tmp-like/q", 0700);
  // Relative link targets are resolved from the folder that holds the link, so this one leads to
  // open/q under t.
  ASSERT_EQ(::symlink("open/q", (t + "/via-link").c_str()), 0);
  ASSERT_EQ(::symlink("mine", (t + "/link-to-mine").c_str()), 0);
  const struct {
    std::string store;
    std::string names;  // the folder the problem names; empty: no problem
    std::string fix;
  } cases[] = {
      {"mine", "", ""},
      {"mine/", "", ""},
      {"link-to-mine", "", ""},
      {"tmp-like/q", "", ""},  // a sticky folder above the store is fine
      {"group", t + "/group can be written by its group ", "chmod go-w " + t + "/group"},
      {"sticky-store", t + "/sticky-store can be written by its group and others ", "chmod go-w"},
      {"open/q", t + "/open can be written by its group and others and has no sticky bit",
       "chmod go-w " + t + "/open"},
      // The folders a link leads through count, not only the ones written.
      {"via-link", t + "/open can be written", "chmod go-w"},
  };
  for (const auto& c : cases) {
    std::string problem = StoreFolderProblem(t + "/" + c.store, me);
    if (c.names.empty()) {
      EXPECT_EQ(problem, "") << c.store;
      continue;
    }
    // Searching backwards from position 0 can match only at the start, so the problem must begin
    // with the folder at fault.
    EXPECT_EQ(problem.rfind(c.names, 0), 0u) << c.store << ": " << problem;
    EXPECT_NE(problem.find(c.fix), std::string::npos) << c.store << ": " << problem;
    EXPECT_NE(problem.find("--insecure-store"), std::string::npos) << problem;
  }

  // Ownership: only root can hand a folder or a link to someone else.
  if (me != 0) GTEST_SKIP() << "owners can be changed by root only";
  dir("theirs", 0700);
  ASSERT_EQ(::chown((t + "/theirs").c_str(), 65534, 65534), 0);
  // Only the parent is given away; q stays root's, so the problem must name the parent.
  dir("parent-theirs", 0755);
  dir("parent-theirs/q", 0700);
  ASSERT_EQ(::chown((t + "/parent-theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("mine", (t + "/their-link").c_str()), 0);
  // lchown changes the link itself; chown would follow it and give away mine.
  ASSERT_EQ(::lchown((t + "/their-link").c_str(), 65534, 65534), 0);
  for (const char* store : {"theirs", "parent-theirs/q", "their-link"}) {
    std::string problem = StoreFolderProblem(t + "/" + store, 0);
    // The part before the first '/': parent-theirs/q gives parent-theirs, and a name without '/'
    // stays whole.
    std::string named = std::string(store).substr(0, std::string(store).find('/'));
    EXPECT_EQ(problem.rfind(t + "/" + named + " belongs to uid 65534, not to you or root", 0), 0u)
        << problem;
    EXPECT_NE(problem.find("chown 0 " + t + "/" + named), std::string::npos) << problem;
  }
  EXPECT_EQ(StoreFolderProblem(t + "/theirs", 65534), "") << "their own store is theirs to use";
}

}  // namespace
}  // namespace hvq
