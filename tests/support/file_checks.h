// What the sweeps over hvq's operations (the fault sweep, the power-cut tests) share to
// make their files and judge what they find: fixed pseudo-random content, the names in a
// folder, comparisons of a file's facts, and the bad states found, grouped.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "tests/support/client_fixture.h"

namespace hv::testing {

// size bytes of fixed pseudo-random content, different for each seed.
std::string Content(size_t size, unsigned seed);

// A case's name as a test name: its letters and digits.
std::string TestName(const char* name);

// The names in a folder, without "." and ".." (none when it cannot be read).
std::set<std::string> Entries(const std::string& folder);

// The same content and named streams.
bool SameData(const FileFacts& a, const FileFacts& b);
// The same data, attributes, times and security.
bool SameFile(const FileFacts& a, const FileFacts& b);
// How got's data differs from want's, in a few words ("" when it does not).
std::string Difference(const FileFacts& got, const FileFacts& want);

// The bad states of one sweep, grouped by what went wrong (the same fault at many points is
// one finding): each group's count and its first point.
class BadStates {
 public:
  void Add(const std::string& point, const std::string& problem);
  size_t total() const { return total_; }
  // One test failure per group, naming op.
  void Report(const char* op) const;

 private:
  struct Group {
    size_t count;
    std::string first;
  };
  std::map<std::string, Group> groups_;
  size_t total_ = 0;
};

}  // namespace hv::testing
