// hv::platform::OpenFolder and the temporaries beside made files: which links a walk follows
// for root and for others, what a swapped folder changes, which leftovers are removed.
#include "platform/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/test_util.h"

namespace hv::platform {
namespace {

class FolderWalkTest : public test::TempDirTest {
 protected:
  void Dir(const std::string& name, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(::mkdir(Path(name).c_str(), 0700), 0) << name;
    ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0) << name;
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(Path(name).c_str(), owner, owner), 0) << name;
    }
  }
  void Link(const std::string& target, const std::string& name, uid_t owner = 0) {
    ASSERT_EQ(::symlink(target.c_str(), Path(name).c_str()), 0) << name;
    if (::geteuid() == 0) {
      ASSERT_EQ(::lchown(Path(name).c_str(), owner, owner), 0) << name;
    }
  }
  // The walk's result for path, and whether the folder it opened is the folder `expect`.
  DWORD Walk(const std::string& path, const std::string& expect = "") {
    int fd = -1;
    DWORD e = OpenFolder(Path(path), &fd);
    if (e == ERROR_SUCCESS) {
      struct stat got, want;
      EXPECT_EQ(::fstat(fd, &got), 0);
      EXPECT_EQ(::stat(Path(expect.empty() ? path : expect).c_str(), &want), 0);
      EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino) << path;
      ::close(fd);
    }
    return e;
  }
};

TEST_F(FolderWalkTest, RootFollowsOnlyLinksNobodyElseCanChangeAndOthersFollowAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners can be given away by root only";
  ASSERT_EQ(::chmod(Path("").c_str(), 0755), 0);
  Dir("rootdir", 0755);
  Dir("u", 0755, 65534);                // a user's folder
  Link(Path("rootdir"), "u/d", 65534);  // ... where the user put a link
  Dir("r", 0755);                       // root's folder
  Link("../rootdir", "r/run");          // ... with root's link (as /var/run -> /run)
  Dir("g", 0775);                       // root's, but its group may write
  Link(Path("rootdir"), "g/l");
  Dir("t", 01777);  // root's and sticky, as /tmp
  Link(Path("rootdir"), "t/rootl");
  Link(Path("rootdir"), "t/userl", 65534);
  Link(Path("rootdir"), "r/userl", 65534);  // a user's link in root's folder
  Link("loop", "r/loop");
  const struct {
    const char* path;
    DWORD as_root;
    DWORD as_nobody;
  } cases[] = {
      {"rootdir", ERROR_SUCCESS, ERROR_SUCCESS},
      {"u/d", ERROR_CANT_RESOLVE_FILENAME, ERROR_SUCCESS},
      {"r/run", ERROR_SUCCESS, ERROR_SUCCESS},
      {"g/l", ERROR_CANT_RESOLVE_FILENAME, ERROR_SUCCESS},
      {"t/rootl", ERROR_SUCCESS, ERROR_SUCCESS},
      {"t/userl", ERROR_CANT_RESOLVE_FILENAME, ERROR_SUCCESS},
      {"r/userl", ERROR_CANT_RESOLVE_FILENAME, ERROR_SUCCESS},
      {"r/loop", ERROR_CANT_RESOLVE_FILENAME, ERROR_CANT_RESOLVE_FILENAME},
      {"r/missing", ERROR_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    const std::string path = c.path;
    const bool followed = path != "rootdir" && path != "r/loop" && path != "r/missing";
    EXPECT_EQ(Walk(path, followed ? "rootdir" : ""), c.as_root) << "root: " << path;
    int code = test::RunAsNobody([&] {
      int fd = -1;
      DWORD e = OpenFolder(Path(path), &fd);
      if (fd >= 0) ::close(fd);
      return e == c.as_nobody ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << "nobody: " << path;
  }
}

TEST_F(FolderWalkTest, TheOpenFolderStaysTheOneWalkedWhenItsPathIsSwapped) {
  ASSERT_EQ(::mkdir(Path("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("a/d").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("elsewhere").c_str(), 0700), 0);
  WriteFile(Path("file"), "x");
  EXPECT_EQ(Walk("a/d"), ERROR_SUCCESS);
  EXPECT_EQ(Walk("file/x"), ERROR_PATH_NOT_FOUND);
  int fd = -1;
  ASSERT_EQ(OpenFolder(Path("a/d"), &fd), ERROR_SUCCESS);
  // The folder is replaced by a link once it is open: what is made through the fd goes to
  // the folder walked, not where the name leads now.
  ASSERT_EQ(::rename(Path("a/d").c_str(), Path("a/old").c_str()), 0);
  ASSERT_EQ(::symlink(Path("elsewhere").c_str(), Path("a/d").c_str()), 0);
  WriteFile(PathInOpenFolder(fd, "made"), "data");
  ::close(fd);
  EXPECT_EQ(ReadFile(Path("a/old/made")), "data");
  EXPECT_FALSE(Exists(Path("elsewhere/made")));
  EXPECT_EQ(OpenFolder("relative/path", &fd), ERROR_INVALID_PARAMETER);
}

TEST_F(FolderWalkTest, OnlyTemporariesThatNobodyHoldsAndThatAreOldEnoughAreRemoved) {
  WriteFile(Path(".hvcopy-1-0"), "left by a killed run");
  WriteFile(Path(".hvcopy-1-1"), "being written");
  WriteFile(Path("keep"), "not a temporary");
  ASSERT_EQ(::mkdir(Path(".hvcopy-folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(Path("keep").c_str(), Path(".hvcopy-link").c_str()), 0);
  int held = ::open(Path(".hvcopy-1-1").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(MarkInUse(held), ERROR_SUCCESS);
  int folder = -1;
  ASSERT_EQ(OpenFolder(Path(""), &folder), ERROR_SUCCESS);
  EXPECT_EQ(RemoveStaleTemporaries(folder, ".hvcopy-", 3600), 0u) << "too young";
  EXPECT_EQ(RemoveStaleTemporaries(folder, ".hvcopy-", 0), 1u);
  EXPECT_FALSE(Exists(Path(".hvcopy-1-0")));
  EXPECT_TRUE(Exists(Path(".hvcopy-1-1"))) << "its maker holds it";
  EXPECT_TRUE(Exists(Path(".hvcopy-folder")));
  EXPECT_TRUE(Exists(Path(".hvcopy-link")));
  EXPECT_EQ(ReadFile(Path("keep")), "not a temporary");
  ::close(held);
  EXPECT_EQ(RemoveStaleTemporaries(folder, ".hvcopy-", 0), 1u) << "its maker is gone";
  ::close(folder);
}

}  // namespace
}  // namespace hv::platform
