/*
 * Turns the selection options into a test on stored objects, and reads lists of identifiers.
 * MakeFilter parses the option texts into a Filter once, and Filter::Matches then applies it to
 * one object at a time, with GlobMatches for the reason and the path. Explicit looks at the raw
 * options, so it can be asked before they are parsed. ReadList collects a whole file or standard
 * input and leaves the splitting to SplitList. Nothing here keeps state between calls.
 */
#include "cli/selection.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "cli/format.h"
#include "cli/time_spec.h"
#include "platform/filetime.h"

namespace hvq {
namespace {

// Matches the set at glob[*at] (just past its '[') against c; moves *at past its ']'.
// False (with *at unchanged) when the set has no closing ']': the '[' is then a character.
bool MatchSet(std::string_view glob, size_t* at, char c, bool path_names, bool* matched) {
  size_t i = *at;
  bool negate = i < glob.size() && (glob[i] == '!' || glob[i] == '^');
  if (negate) ++i;
  bool found = false;
  bool first = true;
  // A ']' in first place, also after '!' or '^', is a member and not the end: "[]a]" matches ']'
  // or 'a'.
  for (; i < glob.size() && (glob[i] != ']' || first); first = false) {
    char lo = glob[i];
    if (lo == '\\' && i + 1 < glob.size()) lo = glob[++i];
    char hi = lo;
    // A '-' just before the closing ']' is no range, so "[a-]" matches 'a' or '-'.
    if (i + 2 < glob.size() && glob[i + 1] == '-' && glob[i + 2] != ']') {
      hi = glob[i + 2];
      // An escaped upper end takes one more step: in "[a-\z]" hi becomes 'z', and i ends on it
      // once the 2 is added.
      if (hi == '\\' && i + 3 < glob.size()) ++i, hi = glob[i + 2];
      i += 2;
    }
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII even where char is signed. A
    // reversed range such as "[z-a]" matches nothing.
    if (static_cast<unsigned char>(c) >= static_cast<unsigned char>(lo) &&
        static_cast<unsigned char>(c) <= static_cast<unsigned char>(hi))
      found = true;
    ++i;
  }
  if (i >= glob.size()) return false;
  *at = i + 1;
  *matched = found != negate && !(path_names && c == '/');
  return true;
}

// Matches g from gi against t from ti, both to their ends. Plain characters, '?' and sets move
// both positions forward in the loop; a '*' recurses to try the rest of the glob at each place its
// run could end.
bool Glob(std::string_view g, size_t gi, std::string_view t, size_t ti, bool path_names) {
  while (gi < g.size()) {
    char p = g[gi];
    if (p == '*') {
      // Must be read before the loop below skips the stars, since it depends on there being two.
      bool across = path_names && gi + 1 < g.size() && g[gi + 1] == '*';
      if (!path_names) across = true;
      while (gi < g.size() && g[gi] == '*') ++gi;
      // "**/" also matches no folder at all.
      if (path_names && across && gi < g.size() && g[gi] == '/' &&
          Glob(g, gi + 1, t, ti, path_names))
        return true;
      for (size_t k = ti;; ++k) {
        if (Glob(g, gi, t, k, path_names)) return true;
        if (k >= t.size() || (!across && t[k] == '/')) return false;
      }
    }
    if (ti >= t.size()) return false;
    char c = t[ti];
    if (p == '?') {
      if (path_names && c == '/') return false;
      ++gi;
    } else if (p == '[') {
      size_t at = gi + 1;
      bool matched = false;
      if (MatchSet(g, &at, c, path_names, &matched)) {
        if (!matched) return false;
        gi = at;
      } else {
        // An unclosed set stands for a plain '[', and only that one character of the glob is used
        // up.
        if (c != '[') return false;
        ++gi;
      }
    } else {
      // A '\' that ends the glob has nothing to escape and matches itself.
      if (p == '\\' && gi + 1 < g.size()) p = g[++gi];
      if (p != c) return false;
      ++gi;
    }
    ++ti;
  }
  return ti == t.size();
}

uint64_t FiletimeOf(int64_t unix_seconds) {
  uint64_t ft = 0;
  hv::platform::UnixTime t{};
  t.sec = unix_seconds;
  // A time that FILETIME cannot hold becomes the nearest end of the range, so it still works as a
  // limit and is not an error.
  if (!hv::platform::UnixToFiletime(t, &ft)) return unix_seconds < 0 ? 0 : UINT64_MAX;
  return ft;
}

}  // namespace

bool GlobMatches(std::string_view glob, std::string_view text, bool path_names) {
  return Glob(glob, 0, text, 0, path_names);
}

bool Filter::Matches(const StoredObject& o) const {
  if (reason && !(o.info && GlobMatches(*reason, o.info->reason, false))) return false;
  if (path && !GlobMatches(*path, o.name, true)) return false;
  // A recorded time of 0 counts as none, so such an object passes neither --since nor --before.
  const bool has_time = o.stored && *o.stored != 0;
  if (since && !(has_time && *o.stored >= *since)) return false;
  if (before && !(has_time && *o.stored < *before)) return false;
  if (larger && !(o.size > *larger)) return false;
  if (smaller && !(o.size < *smaller)) return false;
  return true;
}

// Values are checked in the order of the table below, and the first bad one gives the error.
// Limits parsed before it stay in *filter, so use the filter only after true.
bool MakeFilter(const SelectionArgs& args, int64_t now, Filter* filter, std::string* error) {
  *filter = Filter();
  if (!args.reason.empty()) filter->reason = args.reason;
  if (!args.path.empty()) filter->path = args.path;
  // Each value that is given, parsed into its filter.
  struct Value {
    const char* name;
    const std::string& text;
    std::optional<uint64_t>* out;
    bool time;  // else a size
  };
  for (const Value& v : {Value{"--since", args.since, &filter->since, true},
                         Value{"--before", args.before, &filter->before, true},
                         Value{"--larger", args.larger, &filter->larger, false},
                         Value{"--smaller", args.smaller, &filter->smaller, false}}) {
    if (v.text.empty()) continue;
    if (v.time) {
      std::optional<int64_t> when = ParseTimeSpec(v.text, now);
      if (!when) {
        *error = std::string(v.name) +
                 ": not a time (an ISO 8601 date or time, or an age like 30d or 12h): " + v.text;
        return false;
      }
      *v.out = FiletimeOf(*when);
    } else {
      std::optional<uint64_t> size = ParseSize(v.text);
      if (!size) {
        *error = std::string(v.name) + ": not a size: " + v.text;
        return false;
      }
      *v.out = *size;
    }
  }
  return true;
}

bool Explicit(const SelectionArgs& args) {
  return args.all || !args.ids.empty() || !args.ids_from.empty() || !args.reason.empty() ||
         !args.path.empty() || !args.since.empty() || !args.before.empty() ||
         !args.larger.empty() || !args.smaller.empty();
}

std::vector<std::string> SplitList(std::string_view text, bool null) {
  std::vector<std::string> items;
  const char separator = null ? '\0' : '\n';
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = text.substr(pos, end - pos);
    // Done before the test for an empty item, so a line of "\r\n" alone is skipped as well.
    if (!null && !item.empty() && item.back() == '\r') item.remove_suffix(1);
    if (!item.empty()) items.emplace_back(item);
    pos = end + 1;
  }
  return items;
}

// Appends to *items, keeping what is already there; on failure *items is unchanged, because the
// text is split only after the last read.
bool ReadList(const std::string& file, bool null, std::vector<std::string>* items,
              std::string* error) {
  int fd = file == "-" ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      // The error text is taken first because close may change errno. Standard input was not
      // opened here and stays open.
      if (fd != STDIN_FILENO) ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  std::vector<std::string> read = SplitList(text, null);
  items->insert(items->end(), read.begin(), read.end());
  return true;
}

// An object without a store time counts as 0, older than any with one.
size_t Newest(const std::vector<const StoredObject*>& objects) {
  size_t best = 0;
  for (size_t i = 1; i < objects.size(); ++i) {
    const StoredObject& a = *objects[i];
    const StoredObject& b = *objects[best];
    uint64_t ta = a.stored.value_or(0), tb = b.stored.value_or(0);
    if (ta > tb || (ta == tb && a.id > b.id)) best = i;
  }
  return best;
}

}  // namespace hvq
