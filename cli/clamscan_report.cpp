#include "cli/clamscan_report.h"

namespace hvq {
namespace {

constexpr std::string_view kFound = " FOUND";
constexpr std::string_view kSummary = "----------- SCAN SUMMARY -----------";

// How many lines before a detection may hold the start of its path.
constexpr size_t kMaxLinesBack = 8;

// A detection name as the scanners write them: printable ASCII, no colon.
bool IsDetectionName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c < ' ' || c > '~' || c == ':') return false;
  }
  return true;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == kSummary) break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

ClamscanReport ParseClamscanReport(std::string_view text,
                                   const std::function<bool(const std::string&)>& is_regular_file) {
  ClamscanReport report;
  const std::vector<std::string_view> lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.size() < kFound.size() || line.substr(line.size() - kFound.size()) != kFound) {
      continue;  // "PATH: OK", "PATH: ... ERROR", a summary line, or nothing
    }
    std::string_view body = line.substr(0, line.size() - kFound.size());
    size_t at = body.rfind(": ");
    if (at == std::string_view::npos || !IsDetectionName(body.substr(at + 2))) {
      report.refused.emplace_back(i + 1, "it is not of the form \"PATH: NAME FOUND\"");
      continue;
    }
    // The path as this line gives it, then with each line before it in front.
    std::string candidate(body.substr(0, at));
    std::string found;
    size_t files = 0;
    for (size_t back = 0; back <= kMaxLinesBack && back <= i; ++back) {
      if (back > 0) candidate = std::string(lines[i - back]) + "\n" + candidate;
      if (!candidate.empty() && is_regular_file(candidate)) {
        found = candidate;
        ++files;
      }
    }
    if (files != 1) {
      report.refused.emplace_back(i + 1, files == 0 ? "its path names no regular file"
                                                    : "its path can be read in more than one way "
                                                      "(a file name with a line break?)");
      continue;
    }
    report.detections.push_back({std::move(found), std::string(body.substr(at + 2))});
  }
  return report;
}

}  // namespace hvq
