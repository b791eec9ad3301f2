// The progress bar that hvq draws on standard error while it stores, restores or exports a
// large file, and only when standard error is a terminal. It is redrawn in place on one
// line and erased when the work ends or fails, so the lines that follow start clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace hvq {

// Files smaller than this get no bar: their work ends before a bar would be read.
constexpr uint64_t kProgressThreshold = 8u << 20;

class ProgressBar {
 public:
  // A bar for `total` bytes of work labelled `label` (a verb and a name), drawn on fd when
  // `enabled`. Use Enabled() to decide.
  ProgressBar(int fd, const std::string& label, uint64_t total, bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Whether a bar should be drawn for total bytes on fd: fd is a terminal and the work is
  // large.
  static bool Enabled(int fd, uint64_t total);
  // With quiet (-q), no bar made afterwards is drawn.
  static void SetQuiet(bool quiet);

  // Adds bytes of work done (the count never passes total) and redraws when the shown
  // value changed and the last drawing is old enough.
  void Advance(uint64_t bytes);
  // Erases the bar; later calls draw nothing.
  void Finish();
  // Erases the bar's line for another line to be written there; the next Advance draws it
  // again.
  void Clear();

  bool active() const { return enabled_ && !finished_; }

  // One frame of the bar, `width` columns wide at most (without the leading carriage
  // return): "storing name  [#####.....]  45%  90 MiB / 200 MiB".
  static std::string Render(const std::string& label, uint64_t done, uint64_t total, int width);

 private:
  void Draw();

  int fd_;
  std::string label_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool enabled_;
  bool finished_ = false;
  bool drawn_ = false;
  int last_percent_ = -1;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace hvq
