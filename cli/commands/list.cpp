// hvq list [--json]: one line per stored object, oldest store first. An entry that cannot
// be read is reported (naming it) and the others are still listed.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "cli/commands/commands.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/json_out.h"

namespace hvq {
namespace {

// Names in the folder of the object-file form (16 characters and ".zrq") whose 16
// characters are not all hexadecimal digits, sorted.
std::vector<std::string> MisnamedObjectFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() < 4 || name.substr(name.size() - 4) != ".zrq") continue;
    std::string_view stem = name.substr(0, name.size() - 4);
    size_t characters = 0;
    bool hex = true;
    for (size_t pos = 0; pos < stem.size(); ++characters) {
      size_t n = Utf8SequenceLength(stem.substr(pos));
      char c = stem[pos];
      hex = hex && n == 1 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
      pos += n == 0 ? 1 : n;
    }
    if (characters == 16 && !hex) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// One listed object: its order (store time, then identifier) and its output, made as soon
// as it is read so that only that is kept until the list is sorted.
struct Row {
  uint64_t stored = 0;
  uint64_t id = 0;
  std::string line;              // the text form
  nlohmann::ordered_json entry;  // the JSON form
};

std::string ListLine(const StoredObject& o) {
  std::string size = FormatSize(o.size);
  if (size.size() < 9) size.insert(0, 9 - size.size(), ' ');  // right-aligned in 9 columns
  std::string stored = o.stored && *o.stored != 0 ? FormatFiletime(*o.stored, false) : "-";
  std::string reason = o.info && !o.info->reason.empty() ? SafeText(o.info->reason) : "-";
  const std::string id = FormatId(o.id);
  const std::string name = SafeText(o.name);
  std::string line;
  line.reserve(id.size() + size.size() + stored.size() + name.size() + reason.size() + 32);
  for (std::string_view field : {std::string_view(id), std::string_view(size), std::string_view(stored),
                                 std::string_view(name), std::string_view(reason)}) {
    line += field;
    line += "  ";
  }
  line += std::to_string(o.streams.size());
  return line;
}

}  // namespace

void RunList(Session& s, const ListArgs& args, Reporter& r) {
  tDWORD count = 0;
  tERROR e = s.storage().GetCount(&count, cCOUNT_TOTAL | cCOUNT_REFRESH);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    r.Fail("list the store", s.folder(), DescribeCode(e), e);
    return;
  }
  std::vector<Row> rows;
  rows.reserve(count);
  size_t unnamed = 0;  // entries whose file name is not an identifier
  for (tDWORD i = 0; i < count; ++i) {
    tQWORD id = 0;
    e = s.storage().GetObjectByIndex(nullptr, &id, i, 0, nullptr);
    s.FlushTrace();
    if (e == ERR_END_OF_LIST) break;
    if (e == ERR_NOT_MATCHED) {
      ++unnamed;
      continue;
    }
    if (HV_FAILED(e)) {
      r.Fail("read", "entry " + std::to_string(i + 1) + " of the store", DescribeCode(e), e);
      continue;
    }
    StoredObject o;
    if (!ReadObject(s, id, "read", r, &o, /*full=*/false)) continue;
    Row row;
    row.stored = o.stored.value_or(0);
    row.id = o.id;
    if (args.json) {
      row.entry = ListEntryJson(o);
    } else {
      row.line = ListLine(o);
    }
    rows.push_back(std::move(row));
  }
  if (unnamed > 0) {
    // The store does not say which files those are: they are the object-file names of the
    // folder that are not 16 hexadecimal digits.
    std::vector<std::string> names = MisnamedObjectFiles(s.folder());
    for (const std::string& name : names) {
      r.Fail("read", s.folder() + "/" + name, "its file name is not an identifier", ERR_NOT_MATCHED);
    }
    if (names.size() < unnamed) {
      r.Fail("read", std::to_string(unnamed - names.size()) + " entries of the store",
             "their file names are not identifiers", ERR_NOT_MATCHED);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.stored != b.stored ? a.stored < b.stored : a.id < b.id;
  });

  if (args.json) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (Row& row : rows) array.push_back(std::move(row.entry));
    PrintLine(DumpJson(array));
    return;
  }
  for (const Row& row : rows) PrintLine(row.line);
}

}  // namespace hvq
