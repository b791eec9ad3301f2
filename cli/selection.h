// Which stored objects a command acts on: the selection grammar that list, show, restore,
// delete, export and verify share.
//
//   ID...             identifiers or unique prefixes (also read from --ids-from FILE)
//   --reason GLOB     the recorded reason matches GLOB (*, ?, [...])
//   --path GLOB       the original full name matches GLOB ('*' and '?' stay inside one
//                     folder's name, '**' crosses folders: /srv/**/*.docx)
//   --since TIME      stored at TIME or later (ISO 8601, or an age: 30d, 12h)
//   --before TIME     stored before TIME
//   --larger SIZE     more than SIZE bytes of content (K, M, G, T suffixes)
//   --smaller SIZE    fewer than SIZE bytes of content
//   --all             every object
//
// Filters combine (all must hold); given with identifiers, they narrow those down.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/stored_object.h"

namespace hvq {

// The selection as the command line gave it, before it is checked.
struct SelectionArgs {
  std::vector<std::string> ids;  // identifiers or prefixes
  std::string ids_from;          // a file of identifiers ("-": standard input)
  bool null = false;             // -0: ids_from is NUL-separated, not one per line
  std::string reason;            // --reason GLOB
  std::string path;              // --path GLOB
  std::string since, before;     // --since / --before TIME
  std::string larger, smaller;   // --larger / --smaller SIZE
  bool all = false;              // --all
};

// The filters of a selection, checked and in the units of a stored object.
struct Filter {
  std::optional<std::string> reason;  // glob on the reason
  std::optional<std::string> path;    // glob on the original full name
  std::optional<uint64_t> since;      // FILETIME: stored at or after
  std::optional<uint64_t> before;     // FILETIME: stored before
  std::optional<uint64_t> larger;     // size greater than
  std::optional<uint64_t> smaller;    // size less than

  // Whether any filter is set.
  bool Any() const { return reason || path || since || before || larger || smaller; }
  // Whether o passes every filter that is set. An object without a reason (or a store
  // time) passes no --reason (--since/--before) filter.
  bool Matches(const StoredObject& o) const;
};

// Checks args's filters and fills *filter, `now` being the Unix time ages count back
// from. False with *error in words (for a usage error) when a value does not parse.
bool MakeFilter(const SelectionArgs& args, int64_t now, Filter* filter, std::string* error);

// Whether args selects anything explicitly: identifiers, a list of them, a filter or --all.
// A command that acts on many objects refuses to run without it.
bool Explicit(const SelectionArgs& args);

// Whether the glob matches text, wholly. '*' is any run of characters and '?' any one,
// '[abc]', '[a-z]' and '[!a]' a set; with path_names '*', '?' and sets never match '/'
// and '**' matches any run including '/' ("a/**/b" matches "a/b" too). A '\' takes the
// next character as it is.
bool GlobMatches(std::string_view glob, std::string_view text, bool path_names);

// The items of a list read whole: lines (the newline, and a carriage return before it,
// left out; empty lines skipped), or with null NUL-separated names (a last one without its
// NUL counts too).
std::vector<std::string> SplitList(std::string_view text, bool null);

// Reads the list file ("-": standard input) into *items (SplitList). False with *error set.
bool ReadList(const std::string& file, bool null, std::vector<std::string>* items,
              std::string* error);

// Of several stored objects with the same original name, the newest store (then the
// highest identifier). Gives the index of that one in objects, which must not be empty.
size_t Newest(const std::vector<const StoredObject*>& objects);

}  // namespace hvq
