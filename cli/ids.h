// Object identifiers as people type them: 16 hexadecimal digits, or any unique prefix of
// them, as git accepts abbreviated commit names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvq {

// The identifier as 16 lowercase hexadecimal digits, as the store names its files.
std::string FormatId(uint64_t id);

// A prefix typed by a user: 1 to 16 hexadecimal digits of any case, given back in lower
// case. Empty for anything else.
std::optional<std::string> NormalizePrefix(std::string_view text);

// What a prefix names among the stored identifiers.
struct PrefixMatch {
  enum Kind { kFound, kUnknown, kAmbiguous } kind = kUnknown;
  uint64_t id = 0;                   // kFound: the one identifier
  std::vector<uint64_t> candidates;  // kAmbiguous: every identifier that starts with it, sorted
};

// Looks a normalised prefix up among ids (in any order, duplicates allowed).
PrefixMatch MatchPrefix(const std::string& prefix, const std::vector<uint64_t>& ids);

}  // namespace hvq
