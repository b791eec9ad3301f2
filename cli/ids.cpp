/*
 * Turns identifiers into their 16 digits and finds those that a typed prefix names. MatchPrefix
 * compares text with FormatId's lowercase output, so a prefix must go through NormalizePrefix
 * first; leading zeros count as digits.
 */
#include "cli/ids.h"

#include <algorithm>
#include <cstdio>

#include "storage/object_file_name.h"

namespace hvq {

std::string FormatId(uint64_t id) {
  std::string out(hv::kObjectIdDigits, '0');
  hv::WriteObjectIdDigits(id, out.data());
  return out;
}

std::optional<std::string> NormalizePrefix(std::string_view text) {
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

PrefixMatch MatchPrefix(const std::string& prefix, const std::vector<uint64_t>& ids) {
  PrefixMatch m;
  std::vector<uint64_t> found;
  for (uint64_t id : ids) {
    if (FormatId(id).compare(0, prefix.size(), prefix) == 0) found.push_back(id);
  }
  // unique removes only neighbouring duplicates, so the sort must come first; an identifier listed
  // twice then counts as one match.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (found.size() == 1) {
    m.kind = PrefixMatch::kFound;
    m.id = found[0];
  } else if (found.size() > 1) {
    m.kind = PrefixMatch::kAmbiguous;
    m.candidates = std::move(found);
  }
  return m;
}

}  // namespace hvq
