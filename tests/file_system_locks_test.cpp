// The locks that keep two processes off one object, on the file systems stores are kept on:
// for each of tmpfs, ext4, XFS and btrfs that can be made here (root for the mounts, the
// type's mkfs), the check a store makes finds the locks kept, readers of two processes share
// a file, a writer in another process keeps every other opener off it, and its lock goes
// when that process is killed. A type that cannot be made is skipped, saying why.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/file_locks.h"
#include "platform/test_util.h"
#include "tests/support/loop_mount.h"

namespace {

using hv::platform::FileLock;
using hv::platform::test::HeldByChild;

// Run in a child: locks path and keeps the lock (its fd stays open) until the child is killed.
bool HoldLock(const std::string& path, FileLock lock) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // kept open until the child is killed
  return fd >= 0 && hv::platform::SetFileLock(fd, lock) == ERROR_SUCCESS;
}

class FileSystemLocksTest : public hv::platform::test::TempDirTest,
                            public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    mount_.Close();  // before the folder, which holds the mount point, goes
    TempDirTest::TearDown();
  }

  // XFS wants 300 MB at least; the image is sparse.
  hv::testing::LoopMount mount_{GetParam(), uint64_t{320} << 20};
};

TEST_P(FileSystemLocksTest, LocksHoldBetweenProcessesAndGoWithAKilledOne) {
  const std::string why = mount_.Open(Path("."));
  if (!why.empty()) GTEST_SKIP() << GetParam() << " skipped: " << why;
  EXPECT_EQ(hv::platform::CheckFileLocks(mount_.point()), static_cast<DWORD>(ERROR_SUCCESS));

  const std::string path = mount_.point() + "/object";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    HeldByChild reader([&] { return HoldLock(path, FileLock::kShared); });
    ASSERT_TRUE(reader.held());
    EXPECT_EQ(hv::platform::SetFileLock(fd, FileLock::kShared), static_cast<DWORD>(ERROR_SUCCESS))
        << "readers share";
    EXPECT_EQ(hv::platform::SetFileLock(fd, FileLock::kExclusive),
              static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(hv::platform::SetFileLock(fd, FileLock::kNone), static_cast<DWORD>(ERROR_SUCCESS));
  }
  HeldByChild writer([&] { return HoldLock(path, FileLock::kExclusive); });
  ASSERT_TRUE(writer.held());
  EXPECT_EQ(hv::platform::TestFileLock(fd, FileLock::kShared),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(hv::platform::SetFileLock(fd, FileLock::kShared),
            static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  writer.Kill();
  EXPECT_EQ(hv::platform::SetFileLock(fd, FileLock::kExclusive), static_cast<DWORD>(ERROR_SUCCESS))
      << "the killed process's lock went with it";
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Types, FileSystemLocksTest,
                         ::testing::Values("tmpfs", "ext4", "xfs", "btrfs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
