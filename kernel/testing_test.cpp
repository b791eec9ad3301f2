// The shared fixture itself: a fresh folder per test, and a tear-down that catches leaks.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"
#include "kernel/trace.h"

namespace hv::testing {
namespace {

using FixtureTest = KernelTest;

TEST_F(FixtureTest, GivesAnEmptyPrivateFolderAndACapturingKernel) {
  ASSERT_FALSE(tmp().empty());
  EXPECT_TRUE(std::filesystem::is_directory(tmp()));
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
  EXPECT_EQ(hv::kernel::Kernel::Current(), &kernel());
  EXPECT_FALSE(kernel().options().trace_to_stderr);
  hv::kernel::Trace(root(), 500, "line %u", 1u);
  // The list must match exactly, so nothing else may have been traced since SetUp. Reading takes
  // the lines, which is why the next call returns none.
  EXPECT_EQ(TraceTexts(), std::vector<std::string>{"line 1"});
  EXPECT_TRUE(TraceTexts().empty());
}

TEST_F(FixtureTest, LeakReportCountsObjectsAndBlocks) {
  EXPECT_EQ(LeakReport(kernel()), "");
  hOBJECT obj = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &obj, IID_STRING, 0), errOK);
  void* block = nullptr;
  ASSERT_EQ(MemAlloc(root(), &block, 4), errOK);
  // The root is alive too but is not counted.
  EXPECT_EQ(LeakReport(kernel()), "leaked 1 object(s) besides the root and 1 memory block(s)");
  EXPECT_EQ(ObjClose(obj), errOK);
  EXPECT_EQ(MemFree(root(), block), errOK);
  EXPECT_EQ(LeakReport(kernel()), "");
}

// A test that leaks on purpose: its tear-down must report it (and still clean up).
class LeakingTest : public KernelTest {
 protected:
  // Runs the base tear-down inside an expectation, so that the leak it reports is required and
  // does not fail the test.
  void TearDown() override {
    self_ = this;
    // Copied first, because the base tear-down clears tmp().
    folder_ = tmp();
    EXPECT_NONFATAL_FAILURE(self_->KernelTest::TearDown(),
                            "leaked 1 object(s) besides the root and 2 memory block(s)");
    EXPECT_FALSE(std::filesystem::exists(folder_)) << "the folder goes even after a leak";
    // The kernel must be gone despite the leak, or the next test could not create its own.
    EXPECT_EQ(hv::kernel::Kernel::Current(), nullptr);
  }
  static LeakingTest* self_;
  static std::string folder_;
};
LeakingTest* LeakingTest::self_ = nullptr;
std::string LeakingTest::folder_;

TEST_F(LeakingTest, TearDownReportsWhatIsLeftAlive) {
  hOBJECT obj = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &obj, IID_STRING, 0), errOK);
  void* block = nullptr;
  ASSERT_EQ(MemAlloc(obj, &block, 4), errOK);
  // Overwrites the pointer to the first block, since neither is freed. Blocks allocated through
  // the object and through the root both count, which gives the 2 in the expected message.
  ASSERT_EQ(MemAlloc(root(), &block, 4), errOK);
  // Something the test left that it cannot remove itself.
  std::filesystem::create_directories(tmp() + "/locked/inner");
  // With mode 0 an ordinary user cannot list the folder, so removal has to restore its permissions
  // first.
  ASSERT_EQ(::chmod((tmp() + "/locked").c_str(), 0), 0);
}

}  // namespace
}  // namespace hv::testing
