/*
 * Checks the progress bar in two ways: Render's frames as plain strings, and the bytes a live bar
 * writes to a descriptor. An unlinked temporary file shows that nothing is written off a terminal,
 * and a pipe catches what a bar that is forced on writes.
 */
#include "cli/progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hvq {
namespace {

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx), so "\xc3\xa9" is one column.
size_t Columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(ProgressTest, RendersLabelBarPercentAndSizesWithinTheWidth) {
  std::string frame = ProgressBar::Render("storing big.iso", 90ull << 20, 200ull << 20, 79);
  EXPECT_NE(frame.find("storing big.iso"), std::string::npos) << frame;
  EXPECT_NE(frame.find(" 45%"), std::string::npos) << frame;
  EXPECT_NE(frame.find("90 MiB / 200 MiB"), std::string::npos) << frame;
  EXPECT_NE(frame.find("[##"), std::string::npos) << frame;
  EXPECT_LE(Columns(frame), 79u);

  // The label is far longer than these widths allow. At 20 it is cut to 7 characters and "...",
  // which leaves room for the percentage before the line is cut.
  for (int width : {20, 40, 200}) {
    std::string long_label = "restoring " + std::string(300, 'n') + "\xc3\xa9";
    std::string f = ProgressBar::Render(long_label, 1, 3, width);
    EXPECT_LE(Columns(f), static_cast<size_t>(width)) << f;
    EXPECT_NE(f.find("33%"), std::string::npos) << f;
  }
  EXPECT_NE(ProgressBar::Render("x", 5, 0, 80).find("100%"), std::string::npos);
  EXPECT_NE(ProgressBar::Render("x", 9, 4, 80).find("100%"), std::string::npos)
      << "done never passes total";
}

TEST(ProgressTest, DrawsNothingWhenNotATerminal) {
  char path[] = "/tmp/hvq-progress-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // 1 GiB is well above kProgressThreshold, so only the terminal check can refuse here.
  EXPECT_FALSE(ProgressBar::Enabled(fd, 1ull << 30));
  {
    ProgressBar bar(fd, "storing x", 1ull << 30, ProgressBar::Enabled(fd, 1ull << 30));
    bar.Advance(1ull << 29);
    bar.Finish();
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 0);
  ::close(fd);
}

TEST(ProgressTest, AnEnabledBarEndsWithACleanLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // Passing true bypasses Enabled, which would refuse a pipe.
    ProgressBar bar(fds[1], "storing x", 1000, true);
    bar.Advance(500);
    // Follows the first frame at once, yet is drawn because 100% is exempt from the redraw delay.
    // The block's end then runs the destructor, which erases the bar.
    bar.Advance(500);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  EXPECT_NE(out.find("50%"), std::string::npos) << out;
  EXPECT_NE(out.find("100%"), std::string::npos) << out;
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.substr(out.size() - 4), "\r\033[K") << "the bar is erased at the end";
}

}  // namespace
}  // namespace hvq
