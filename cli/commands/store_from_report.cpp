// hvq store --from-clamscan REPORT: stores every detection of a scanner's report
// (clamscan/clamdscan "PATH: NAME FOUND" lines), each with its detection name as the reason.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cli/clamscan_report.h"
#include "cli/commands/commands.h"
#include "cli/errors.h"

namespace hvq {
namespace {

bool ReadAll(const std::string& source, std::string* text) {
  std::ostringstream out;
  if (source == "-") {
    out << std::cin.rdbuf();
    *text = out.str();
    return !std::cin.bad();
  }
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  out << in.rdbuf();
  *text = out.str();
  return !in.bad();
}

// A regular file itself, not a link to one: a report never makes hvq follow a link.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void RunStoreFromClamscan(Session& s, const StoreArgs& args, Reporter& r) {
  const std::string report_name =
      args.from_clamscan == "-" ? std::string("standard input") : args.from_clamscan;
  std::string text;
  if (!ReadAll(args.from_clamscan, &text)) {
    r.Fail("read", report_name, std::strerror(errno), CodeFromErrno(errno));
    return;
  }
  ClamscanReport report = ParseClamscanReport(text, IsRegularFile);
  for (const auto& [line, why] : report.refused) {
    r.Fail("store", "line " + std::to_string(line) + " of " + report_name, why,
           ERR_BAD_PROPERTY_VALUE);
  }
  // One store per detection name (the reason is one for a store), in the order each name
  // first appears.
  std::vector<StoreArgs> runs;
  std::map<std::string, size_t> run_of_name;
  for (ClamscanDetection& d : report.detections) {
    auto [it, added] = run_of_name.emplace(d.name, runs.size());
    if (added) {
      StoreArgs run = args;
      run.files.clear();
      run.from_clamscan.clear();
      run.reason = d.name;
      runs.push_back(std::move(run));
    }
    runs[it->second].files.push_back(std::move(d.path));
  }
  for (const StoreArgs& run : runs) {
    if (Interrupted()) break;
    RunStore(s, run, r);
  }
}

}  // namespace hvq
