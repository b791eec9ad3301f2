// Stream paths, stream-name checks and depot folder names.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/stream_store.h"

namespace hv::platform {
namespace {

TEST(PathsTest, TheLastColonOfTheLastComponentStartsTheStream) {
  struct Case {
    const char* path;
    const char* file;
    const char* stream;
    bool has_stream;
  } cases[] = {
      {"/d/a.txt:Zone.Identifier", "/d/a.txt", "Zone.Identifier", true},
      {"/d/a.txt", "/d/a.txt", "", false},
      {"/d:x/a.txt", "/d:x/a.txt", "", false},  // a colon in a folder is a name
      {"/d:x/a.txt:s", "/d:x/a.txt", "s", true},
      {"backup-10:30.tar:s", "backup-10:30.tar", "s", true},
      {"a:", "a", "", true},  // a colon with nothing after it
      // The unnamed stream spelled out names the file, whatever colons its name holds.
      {"/d/c:d.txt::$DATA", "/d/c:d.txt", "", false},
      {"/d/a.txt::$data", "/d/a.txt", "", false},
      {"/d/x:::$DATA", "/d/x:", "", false},
      {"/d/x::$DATA/f", "/d/x::$DATA/f", "", false},  // only in the last component
      {"/d/a.txt:$DATA", "/d/a.txt", "$DATA", true},  // one colon: a stream so named
  };
  for (const Case& c : cases) {
    StreamPath sp = SplitStreamPath(c.path);
    EXPECT_EQ(sp.file, c.file) << c.path;
    EXPECT_EQ(sp.stream, c.stream) << c.path;
    EXPECT_EQ(sp.has_stream, c.has_stream) << c.path;
  }
}

TEST(PathsTest, StreamNamesAreCheckedBeforeUse) {
  struct Case {
    std::string name;
    DWORD expected;
  } cases[] = {
      {"Zone.Identifier", ERROR_SUCCESS},
      {"s p a c e", ERROR_SUCCESS},
      {"caf\xC3\xA9", ERROR_SUCCESS},
      {std::string(255, 'n'), ERROR_SUCCESS},
      {"..x", ERROR_SUCCESS},
      {"", ERROR_INVALID_NAME},
      {".", ERROR_INVALID_NAME},
      {"..", ERROR_INVALID_NAME},
      {"a/b", ERROR_INVALID_NAME},
      {"../../etc/passwd", ERROR_INVALID_NAME},
      {std::string("a\0b", 3), ERROR_INVALID_NAME},
      {"a:b", ERROR_INVALID_NAME},
      {std::string(256, 'n'), ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateStreamName(c.name), c.expected) << c.name;
}

// One answer for every layer that splits a path at its last slash.
TEST(PathsTest, SplitFolderHasOneAnswerForTheEdgeCases) {
  const struct {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {
      {"/", "/", ""},      {"a", ".", "a"},         {"a/", ".", "a"},
      {"//a", "/", "a"},   {"/a", "/", "a"},        {"a/b", "a", "b"},
      {"a/b//", "a", "b"}, {"/x/y/z", "/x/y", "z"}, {"", ".", ""},
  };
  for (const auto& c : cases) {
    std::string folder, name;
    SplitFolder(c.path, &folder, &name);
    EXPECT_EQ(folder, c.folder) << c.path;
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
  }
}

TEST(PathsTest, DepotFolderSitsBesideTheFile) {
  EXPECT_EQ(DepotFolderOf("/d/a.txt"), "/d/.a.txt.streams");
  EXPECT_EQ(DepotFolderOf("a.txt"), ".a.txt.streams");
  EXPECT_EQ(DepotFolderOf("/d/sub/"), "/d/.sub.streams");
  EXPECT_EQ(DepotFolderOf("/d/.."), "");
  EXPECT_TRUE(IsDepotFolderName(".a.txt.streams"));
  EXPECT_FALSE(IsDepotFolderName(".streams"));
  EXPECT_FALSE(IsDepotFolderName("a.streams"));
}

}  // namespace
}  // namespace hv::platform
