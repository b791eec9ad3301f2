/*
 * Makes repeatable test data and compares what a test finds on disk with what it expected.
 * SameData and SameFile give a verdict, Difference puts it into words, and such words can serve as
 * the problem text by which BadStates groups its findings until Report turns them into test
 * failures.
 */
#include "tests/support/file_checks.h"

#include <dirent.h>

#include <cctype>
#include <cstdio>

namespace hv::testing {

// A linear congruential generator on wrapping unsigned arithmetic. Bits 16 to 23 are used because
// the lowest bits of such a generator repeat quickly. Seed 0 starts x at 1, steps to 1103527590
// and gives 0xC6 as the first byte.
std::string Content(size_t size, unsigned seed) {
  std::string s(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string TestName(const char* name) {
  std::string n;
  for (const char* p = name; *p != '\0'; ++p) {
    // The cast matters: isalnum is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
  }
  return n;
}

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

bool SameData(const FileFacts& a, const FileFacts& b) {
  return a.content == b.content && a.streams == b.streams;
}

bool SameFile(const FileFacts& a, const FileFacts& b) {
  return SameData(a, b) && a.attributes == b.attributes && a.creation == b.creation &&
         a.last_access == b.last_access && a.last_write == b.last_write && a.security == b.security;
}

std::string Difference(const FileFacts& got, const FileFacts& want) {
  std::string d;
  if (got.content != want.content) {
    d += "content of " + std::to_string(got.content.size()) + " bytes, not " +
         std::to_string(want.content.size());
  }
  if (got.streams != want.streams) {
    d += d.empty() ? "" : "; ";
    d += std::to_string(got.streams.size()) + " stream(s), not " +
         std::to_string(want.streams.size());
    // Names only streams present on both sides with different data; a missing one shows in the
    // counts.
    for (const auto& [name, data] : want.streams) {
      auto it = got.streams.find(name);
      if (it != got.streams.end() && it->second != data) d += ", stream " + name + " differs";
    }
  }
  return d;
}

void BadStates::Add(const std::string& point, const std::string& problem) {
  // try_emplace leaves an existing group alone, so first keeps the earliest point while count
  // grows.
  auto [it, added] = groups_.try_emplace(problem, Group{0, point});
  ++it->second.count;
  ++total_;
}

void BadStates::Report(const char* op) const {
  for (const auto& [problem, g] : groups_) {
    ADD_FAILURE() << op << ": " << problem << "\n  at " << g.count << " point(s), first "
                  << g.first;
  }
}

}  // namespace hv::testing
