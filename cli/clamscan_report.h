// The detections of a scanner's report: the lines "PATH: NAME FOUND" that clamscan and
// clamdscan print for each infected file (with --infected, only those and a summary).
//
// The report is text about names that may hold any bytes, so a line can mislead:
//  - a path may hold ": " (and even " FOUND"): a detection name holds no colon (the
//    signature formats use it to separate their fields), so the name is what follows the
//    last ": ", and the path is everything before it;
//  - a path may hold a line break, so a line may be the end of a longer path whose start
//    stands on the lines before it ("/srv/share/" and "/etc/passwd: X FOUND" for the file
//    "/srv/share/\n/etc/passwd"). So every way of reading the path, with none, one or more
//    of the lines before it, is a candidate, and a detection is taken only when exactly one
//    candidate names an existing regular file. A line with none, or with more than one, is
//    refused rather than guessed.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hvq {

struct ClamscanDetection {
  std::string path;
  std::string name;  // the detection name ("Win.Test.EICAR_HDB-1")
};

struct ClamscanReport {
  std::vector<ClamscanDetection> detections;  // in the order of the report
  // Lines that end in " FOUND" but were refused: 1-based line number and why.
  std::vector<std::pair<size_t, std::string>> refused;
};

// Reads a whole report (lines after "----------- SCAN SUMMARY -----------" are the summary
// and ignored). is_regular_file(path) tells whether path names an existing regular file.
ClamscanReport ParseClamscanReport(std::string_view text,
                                   const std::function<bool(const std::string&)>& is_regular_file);

}  // namespace hvq
