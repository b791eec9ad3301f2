/*
 * Draws a one-line progress bar and wipes it again. Advance adds up the work and decides whether a
 * new frame is due, Draw sends what Render lays out, and Clear and Finish erase it. The fields
 * drawn_ and last_percent_ steer this: Clear resets them so that the next Advance draws at once,
 * while Finish ends the bar for good. Failed writes are dropped, so the work being shown goes on
 * without its bar.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/escape.h"
#include "cli/format.h"

namespace hvq {
namespace {

constexpr char kClearLine[] = "\r\033[K";

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;  // a bar that cannot be drawn is not worth an error
    p += n;
    left -= static_cast<size_t>(n);
  }
}

int TerminalWidth(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// The first `columns` characters of a safe (escaped, well-formed UTF-8) text.
std::string Columns(const std::string& text, size_t columns) {
  size_t pos = 0;
  size_t count = 0;
  while (pos < text.size() && count < columns) {
    size_t n = Utf8SequenceLength(std::string_view(text).substr(pos));
    // A length of 0 still moves on by one byte, or the loop would never end.
    pos += n == 0 ? 1 : n;
    ++count;
  }
  return text.substr(0, pos);
}

size_t CountColumns(const std::string& text) {
  size_t pos = 0;
  size_t count = 0;
  while (pos < text.size()) {
    size_t n = Utf8SequenceLength(std::string_view(text).substr(pos));
    pos += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

}  // namespace

namespace {
bool g_quiet = false;  // -q: no bar at all
}  // namespace

void ProgressBar::SetQuiet(bool quiet) { g_quiet = quiet; }

ProgressBar::ProgressBar(int fd, const std::string& label, uint64_t total, bool enabled)
    : fd_(fd), label_(SafeText(label)), total_(total), enabled_(enabled && !g_quiet) {}

ProgressBar::~ProgressBar() { Finish(); }

bool ProgressBar::Enabled(int fd, uint64_t total) {
  return total >= kProgressThreshold && ::isatty(fd) == 1;
}

void ProgressBar::Advance(uint64_t bytes) {
  if (!active()) return;
  // Compared by subtraction, so a huge count cannot overflow the sum; done_ never passes total_,
  // so the subtraction cannot wrap either.
  done_ = bytes >= total_ - done_ ? total_ : done_ + bytes;
  int percent = total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_);
  auto now = std::chrono::steady_clock::now();
  if (percent == last_percent_) return;
  // 100% is drawn even within the 100 ms. A skipped frame leaves last_percent_ alone, so a later
  // call can still draw that value.
  if (drawn_ && percent != 100 && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_percent_ = percent;
  last_draw_ = now;
  Draw();
}

void ProgressBar::Draw() {
  // One column stays free so that a full frame does not wrap; the closing erase removes the tail
  // of a longer earlier frame.
  WriteAll(fd_, "\r" + Render(label_, done_, total_, TerminalWidth(fd_) - 1) + "\033[K");
  drawn_ = true;
}

void ProgressBar::Clear() {
  if (!active() || !drawn_) return;
  WriteAll(fd_, kClearLine);
  drawn_ = false;
  last_percent_ = -1;
}

void ProgressBar::Finish() {
  if (!active()) return;
  if (drawn_) WriteAll(fd_, kClearLine);
  finished_ = true;
}

std::string ProgressBar::Render(const std::string& label, uint64_t done, uint64_t total,
                                int width) {
  if (done > total) done = total;
  int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  std::string numbers =
      "  " + std::to_string(percent) + "%  " + FormatSize(done) + " / " + FormatSize(total);
  // Keeps label_room at 10 or more, so label_room - 3 below cannot wrap.
  if (width < 20) width = 20;
  // The label gets at most half the line; the bar what is left, at most 40 cells.
  size_t room = static_cast<size_t>(width);
  size_t label_room = room / 2;
  std::string shown =
      CountColumns(label) > label_room ? Columns(label, label_room - 3) + "..." : label;
  // The 4 is for "  [" and "]". At width 79, a label of 15 and numbers of 23 columns make 42 used
  // and 37 cells, 16 of them filled at 45%.
  size_t used = CountColumns(shown) + 4 + numbers.size();
  size_t cells = room > used ? room - used : 0;
  if (cells > 40) cells = 40;
  std::string line = shown;
  if (cells >= 5) {
    size_t full = total == 0 ? cells : static_cast<size_t>(done * cells / total);
    line += "  [" + std::string(full, '#') + std::string(cells - full, '.') + "]";
  }
  line += numbers;
  return Columns(line, room);
}

}  // namespace hvq
