// hvq list [SELECTION] [--long | --json] [--sort KEY] [--reverse]: one line per selected
// object, oldest store first. An entry that cannot
// be read is reported (naming it) and the others are still listed; one that another process
// deletes meanwhile is left out, and one it is writing is skipped with a note.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/commands/commands.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/json_out.h"
#include "cli/object_file.h"
#include "storage/object_file_name.h"

namespace hvq {
namespace {

// The names of the folder of the object-file form (16 characters and ".zrq") that the store
// does not list: those whose 16 characters are not all hexadecimal digits, and entries of
// an object's name that are no file (a link, a folder), which the storage never opens.
struct StrayNames {
  std::vector<std::string> misnamed;   // sorted
  std::vector<std::string> not_files;  // sorted; their names are identifiers
};

StrayNames StrayEntries(const std::string& folder) {
  StrayNames out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    constexpr size_t kExtension = sizeof(hv::kObjectFileExtension) - 1;
    if (name.size() < kExtension ||
        name.substr(name.size() - kExtension) != hv::kObjectFileExtension)
      continue;
    // The storage's mask: 16 characters (UTF-8 sequences), then the extension.
    std::string_view stem = name.substr(0, name.size() - kExtension);
    size_t characters = 0;
    for (size_t pos = 0; pos < stem.size(); ++characters) {
      size_t n = Utf8SequenceLength(stem.substr(pos));
      pos += n == 0 ? 1 : n;
    }
    if (characters != hv::kObjectIdDigits) continue;
    if (!hv::ObjectIdOfFileName(name)) {
      out.misnamed.emplace_back(name);
    } else if (entry->d_type != DT_REG &&
               LookAtEntry(folder, std::string(name)).kind != ObjectEntry::kFile) {
      out.not_files.emplace_back(name);
    }
  }
  ::closedir(dir);
  std::sort(out.misnamed.begin(), out.misnamed.end());
  std::sort(out.not_files.begin(), out.not_files.end());
  return out;
}

// One listed object: its order (store time, then identifier) and its output, made as soon
// as it is read so that only that is kept until the list is sorted.
struct Row {
  uint64_t stored = 0;
  uint64_t id = 0;
  uint64_t size = 0;
  std::string name, reason;      // for --sort
  bool selected = true;          // passes the filters
  std::string line;              // the text form
  nlohmann::ordered_json entry;  // the JSON form
};

// One entry of the walk by index, and what became of it.
struct Entry {
  tERROR walk = errOK;  // the walk's result for it
  uint64_t id = 0;
  tERROR read = errOK;              // reading the object
  std::string cause;                // why the read failed
  std::vector<std::string> doubts;  // why what the object says of itself cannot be trusted
  bool busy = false;                // another process was writing it
  Row row;
};

// Reads the object of an entry the walk found and makes its row.
// folder_fd is the store folder's (or -1), where the object files are opened by name.
void ReadEntry(Session& s, StorageClient& storage, int folder_fd, const ListArgs& args,
               Entry* entry) {
  StoredObject o;
  entry->read = ReadWalkedObject(s, storage, entry->id, &o, &entry->cause, &entry->busy);
  if (HV_FAILED(entry->read)) return;
  entry->row.stored = o.stored.value_or(0);
  entry->row.id = o.id;
  entry->row.selected = args.filter.Matches(o);
  if (!entry->row.selected) return;
  entry->row.size = o.size;
  entry->row.name = o.name;
  if (o.info) entry->row.reason = o.info->reason;
  entry->doubts = folder_fd >= 0 ? ObjectDoubtsAt(folder_fd, entry->id, o)
                                 : ObjectDoubts(s.folder(), entry->id, o);
  if (args.json) {
    entry->row.entry = ListEntryJson(o);
    if (!entry->doubts.empty()) entry->row.entry["doubts"] = entry->doubts;
  } else {
    entry->row.line = ListLine(o, args.long_format);
  }
}

// How many objects are read at a time: several threads share the opens of a large store.
// Beyond four they wait for one another in the kernel's object table (every open and close
// of a container changes it) more than they gain.
unsigned ReadJobs(Session& s, size_t entries) {
  if (s.tracing()) return 1;  // trace lines in the order of the calls
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return static_cast<unsigned>(std::clamp<size_t>(entries / 256, 1, cores));
}

// The entries of a walk, handed to readers as the walk finds them. They are made in place
// (a walk is bounded by the store's count), so an entry never moves while it is read.
class EntryQueue {
 public:
  explicit EntryQueue(size_t capacity) : entries_(capacity) {}

  // The walk: adds the next entry (at most capacity in all).
  void Publish(Entry entry) {
    const size_t n = published_.load();
    entries_[n] = std::move(entry);
    published_.store(n + 1);
    if (waiting_.load() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      more_.notify_all();
    }
  }
  // The walk is over: readers that find nothing more to take stop.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    more_.notify_all();
  }
  // A reader: the next entry nobody has taken, waiting for the walk to publish it; null
  // once the walk is over and every entry is taken.
  Entry* Take() {
    const size_t k = next_.fetch_add(1);
    if (k >= published_.load()) {
      std::unique_lock<std::mutex> lock(mu_);
      waiting_.fetch_add(1);
      more_.wait(lock, [&] { return k < published_.load() || closed_; });
      waiting_.fetch_sub(1);
      if (k >= published_.load()) return nullptr;
    }
    return &entries_[k];
  }
  // After the walk and the reads: the entries, in the order of the walk.
  std::vector<Entry> Entries() && {
    entries_.resize(published_.load());
    return std::move(entries_);
  }

 private:
  std::vector<Entry> entries_;
  std::atomic<size_t> published_{0};
  std::atomic<size_t> next_{0};
  std::atomic<unsigned> waiting_{0};  // readers waiting for the walk
  std::mutex mu_;
  std::condition_variable more_;
  bool closed_ = false;  // under mu_
};

// Walks the store by index (at most count entries; with only, just those identifiers) and
// reads the object of every entry found, in the walk's order. Several threads read while the
// walk goes on, through a second storage object (Session::ReadingStorage), so that neither
// waits for the other's hold of its storage's lock; the first of them makes it meanwhile.
std::vector<Entry> WalkAndRead(Session& s, const ListArgs& args, tDWORD count,
                               const std::set<uint64_t>* only) {
  EntryQueue queue(count);
  const unsigned jobs = ReadJobs(s, only != nullptr ? only->size() : count);
  const int folder_fd = ::open(s.folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  auto read = [&](StorageClient& storage) {
    while (Entry* entry = queue.Take()) {
      if (HV_SUCCEEDED(entry->walk)) ReadEntry(s, storage, folder_fd, args, entry);
    }
  };
  std::promise<StorageClient*> opened;
  std::shared_future<StorageClient*> reading = opened.get_future().share();
  std::vector<std::thread> helpers;
  for (unsigned j = 1; j < jobs; ++j) {
    helpers.emplace_back([&, j] {
      if (j == 1) opened.set_value(&s.ReadingStorage());
      read(*reading.get());
    });
  }
  for (tDWORD i = 0; i < count; ++i) {
    Entry entry;
    tQWORD id = 0;
    entry.walk = s.storage().GetObjectByIndex(nullptr, &id, i, 0, nullptr);
    s.FlushTrace();
    if (entry.walk == ERR_END_OF_LIST) break;
    entry.id = id;
    if (only != nullptr && (HV_FAILED(entry.walk) || only->count(id) == 0)) continue;
    queue.Publish(std::move(entry));
  }
  queue.Close();
  read(helpers.empty() ? s.storage() : *reading.get());
  for (std::thread& t : helpers) t.join();
  if (folder_fd >= 0) ::close(folder_fd);
  return std::move(queue).Entries();
}

}  // namespace

std::string ListLine(const StoredObject& o, bool long_format) {
  std::string size = FormatSize(o.size);
  if (size.size() < 9) size.insert(0, 9 - size.size(), ' ');  // right-aligned in 9 columns
  std::string stored = o.stored && *o.stored != 0 ? FormatFiletime(*o.stored, false) : "-";
  std::string reason = o.info && !o.info->reason.empty() ? SafeText(o.info->reason) : "-";
  std::string id = FormatId(o.id);
  if (long_format) id += "  " + (o.sha256 ? HexSha256(*o.sha256) : std::string(64, '-'));
  const std::string name = SafeText(o.name);
  std::string line;
  line.reserve(id.size() + size.size() + stored.size() + name.size() + reason.size() + 32);
  for (std::string_view field :
       {std::string_view(id), std::string_view(size), std::string_view(stored),
        std::string_view(name), std::string_view(reason)}) {
    line += field;
    line += "  ";
  }
  line += std::to_string(o.streams.size());
  return line;
}

void RunList(Session& s, const ListArgs& args, Reporter& r) {
  // Identifiers narrow the walk down to themselves.
  std::optional<std::set<uint64_t>> only;
  if (!args.select.ids.empty() || !args.select.ids_from.empty()) {
    std::vector<uint64_t> ids = Select(s, args.select, Filter(), "list", r);
    only.emplace(ids.begin(), ids.end());
  }
  tDWORD count = 0;
  tERROR e = s.storage().GetCount(&count, cCOUNT_TOTAL | cCOUNT_REFRESH);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    r.Fail("list the store", s.folder(), DescribeCode(e), e);
    return;
  }
  // The folder's own listing, for the entries the walk passes by, is read beside the walk.
  std::future<StrayNames> stray_names;
  if (!only) stray_names = std::async(std::launch::async, StrayEntries, s.folder());
  std::vector<Entry> entries = WalkAndRead(s, args, count, only ? &*only : nullptr);
  std::vector<Row*> rows;  // into entries, which stay put: sorting moves only these
  rows.reserve(entries.size());
  size_t unnamed = 0;  // entries whose file name is not an identifier
  for (size_t i = 0; i < entries.size(); ++i) {
    Entry& entry = entries[i];
    if (entry.walk == ERR_NOT_MATCHED) {
      ++unnamed;
    } else if (HV_FAILED(entry.walk)) {
      r.Fail("read", "entry " + std::to_string(i + 1) + " of the store", DescribeCode(entry.walk),
             entry.walk);
    } else if (entry.read == ERR_OBJECT_NOT_FOUND) {
      // Deleted by another process since the walk: no longer in the store.
    } else if (entry.busy) {
      r.Note("skipped " + FormatId(entry.id) + ": " + entry.cause);
    } else if (HV_FAILED(entry.read)) {
      r.Fail("read", FormatId(entry.id), entry.cause, entry.read);
    } else {
      // Listed, and flagged: its name is no more to be trusted than its identifier.
      if (!entry.row.selected) continue;
      for (const std::string& doubt : entry.doubts) {
        r.Fail("trust", FormatId(entry.id), doubt + " (restore it only with --to)",
               ERR_BAD_PROPERTY_VALUE);
      }
      rows.push_back(&entry.row);
    }
  }
  StrayNames stray = only ? StrayNames() : stray_names.get();
  for (const std::string& name : stray.not_files) {
    ObjectEntry what = LookAtEntry(s.folder(), name);
    if (what.kind == ObjectEntry::kFile || what.kind == ObjectEntry::kMissing) continue;
    r.Fail("read", s.folder() + "/" + name,
           "it is " + DescribeEntry(what) + ", not a stored object ('hvq delete " +
               name.substr(0, 16) + "' removes it)",
           ERR_OBJECT_REFUSED);
  }
  if (unnamed > 0) {
    // The store does not say which files those are: they are the object-file names of the
    // folder that are not 16 hexadecimal digits.
    const std::vector<std::string>& names = stray.misnamed;
    for (const std::string& name : names) {
      r.Fail("read", s.folder() + "/" + name, "its file name is not an identifier",
             ERR_NOT_MATCHED);
    }
    if (names.size() < unnamed) {
      r.Fail("read", std::to_string(unnamed - names.size()) + " entries of the store",
             "their file names are not identifiers", ERR_NOT_MATCHED);
    }
  }
  // By store time (or the --sort key, then store time), then identifier; --reverse turns
  // the whole order round.
  const bool by_name = args.sort == "name", by_size = args.sort == "size",
             by_reason = args.sort == "reason";
  auto key = [&](const Row* a, const Row* b) {
    if (by_name && a->name != b->name) return a->name < b->name;
    if (by_size && a->size != b->size) return a->size < b->size;
    if (by_reason && a->reason != b->reason) return a->reason < b->reason;
    return a->stored != b->stored ? a->stored < b->stored : a->id < b->id;
  };
  std::sort(rows.begin(), rows.end(), key);
  if (args.reverse) std::reverse(rows.begin(), rows.end());

  if (args.json) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (Row* row : rows) array.push_back(std::move(row->entry));
    PrintLine(DumpJson(array));
    return;
  }
  uint64_t total = 0;
  for (const Row* row : rows) {
    PrintLine(row->line);
    total += row->size;
  }
  // A person reading the list at a terminal also gets what it adds up to; a script reading
  // it gets the rows alone.
  if (::isatty(STDOUT_FILENO)) {
    PrintLine(Plural(rows.size(), "object") + ", " + FormatSize(total) + " of content");
  }
}

}  // namespace hvq
