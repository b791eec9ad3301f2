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

std::string Folder(const std::map<std::string, std::string>& vars, const std::string& option = "") {
  std::string error;
  std::string folder = StoreFolder(
      option,
      [&](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
      },
      &error);
  EXPECT_FALSE(folder.empty()) << error;
  return folder;
}

std::string Cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof(buf)) != nullptr ? buf : "";
}

TEST(StorePathTest, ChoosesOptionThenEnvironmentThenHome) {
  const struct {
    std::map<std::string, std::string> env;
    std::string option;
    std::string folder;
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
  };
  for (const auto& c : cases) EXPECT_EQ(Folder(c.env, c.option), c.folder) << c.folder;
}

class MakeFoldersTest : public hv::testing::KernelTest {};

TEST_F(MakeFoldersTest, MakesMissingParentsPrivateAndRefusesAFile) {
  std::string folder = tmp() + "/a/b/store";
  std::string error;
  ASSERT_EQ(MakeFolders(folder, &error), 0) << error;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat((tmp() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "made folders are private";
  EXPECT_EQ(MakeFolders(folder, &error), 0) << "an existing folder is fine";

  ASSERT_EQ(::close(::creat((tmp() + "/file").c_str(), 0600)), 0);
  EXPECT_EQ(MakeFolders(tmp() + "/file", &error), ENOTDIR);
  EXPECT_NE(MakeFolders(tmp() + "/file/store", &error), 0);
  EXPECT_NE(error.find(tmp() + "/file"), std::string::npos) << error;
}

}  // namespace
}  // namespace hvq
