// What several commands share: opening a stored object to read it, output lines, and
// work spread over threads.
#include <errno.h>
#include <algorithm>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/json_out.h"
#include "cli/object_file.h"
#include "cli/stored_object.h"

namespace hvq {

// The loop starts at 1 because the caller is the first worker: threads = 4 starts three helpers,
// and 0 or 1 runs work once, right here. Each helper gets its own copy of the function object, so
// state the workers share must be captured by reference. work must not throw, since an exception
// in a helper ends the process.
void RunOnThreads(unsigned threads, const std::function<void()>& work) {
  std::vector<std::thread> helpers;
  for (unsigned j = 1; j < threads; ++j) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

void PrintLine(const std::string& line) {
  if (OutputClosed()) return;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // A reader that has gone away (a pipe into head) shows up as EPIPE; other write errors are not
  // handled here.
  if (std::ferror(stdout) && errno == EPIPE) CloseOutput();
}

void PrintResult(Reporter& r, const std::string& action, uint64_t id, const std::string& name) {
  if (r.json()) {
    // The ordered kind keeps the keys as they are inserted, so the identifier comes first in the
    // line.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = FormatId(id);
    if (!action.empty()) j["result"] = action;
    if (!name.empty()) PutName(j, "name", name);
    PrintLine(DumpJsonLine(j));
    return;
  }
  PrintLine((action.empty() ? "" : action + " ") + FormatId(id) +
            (name.empty() ? "" : "  " + SafeText(name)));
}

tERROR RefuseStrayEntry(Session& s, uint64_t id, std::string* cause) {
  ObjectEntry entry = LookAtObjectFile(s.folder(), id);
  // A missing entry passes, so that the open that follows reports it as an identifier without an
  // object.
  if (entry.kind == ObjectEntry::kFile || entry.kind == ObjectEntry::kMissing) return errOK;
  *cause = "the store holds " + DescribeEntry(entry) +
           " under its name, not a stored object ('hvq delete " + FormatId(id) + "' removes it)";
  return ERR_OBJECT_REFUSED;
}

tERROR OpenToRead(Session& s, uint64_t id, hOBJECT* handle, std::string* cause, bool* busy) {
  return OpenToReadThrough(s, s.storage(), id, handle, cause, busy);
}

tERROR OpenToReadThrough(Session& s, StorageClient& storage, uint64_t id, hOBJECT* handle,
                         std::string* cause, bool* busy) {
  bool held = false;
  tERROR e = s.RetryWhileHeld(
      id, false, [&] { return storage.GetObject(handle, id, 0, nullptr); }, &held);
  s.FlushTrace();
  if (busy != nullptr) *busy = held;
  // The cause is written only on failure, and not found is tested before held, so that result
  // keeps its own words.
  if (HV_FAILED(e)) {
    *cause = e == ERR_OBJECT_NOT_FOUND ? "no stored object has this identifier"
             : held                    ? kBusy
                                       : DescribeCode(e);
  }
  return e;
}

namespace {

// Opens stored object id through the storage and decodes it (ReadObjectQuietly without the
// look at the entry first).
tERROR ReadThroughStorage(Session& s, StorageClient& storage, uint64_t id, StoredObject* out,
                          bool full, std::string* cause, bool* busy) {
  hOBJECT handle = nullptr;
  tERROR e = OpenToReadThrough(s, storage, id, &handle, cause, busy);
  if (HV_FAILED(e)) return e;
  Container c(s.kernel(), handle);
  e = ReadStoredObject(s.root(), c, id, out, full);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    *cause =
        e == ERR_CORRUPTED ? "the container is damaged" : "it cannot be read: " + DescribeCode(e);
  }
  return e;
}

}  // namespace

tERROR ReadObjectQuietly(Session& s, uint64_t id, StoredObject* out, bool full, std::string* cause,
                         bool* busy) {
  // Cleared here because a refusal returns before OpenToReadThrough would set it.
  if (busy != nullptr) *busy = false;
  if (tERROR e = RefuseStrayEntry(s, id, cause); HV_FAILED(e)) return e;
  return ReadThroughStorage(s, s.storage(), id, out, full, cause, busy);
}

tERROR ReadWalkedObject(Session& s, StorageClient& storage, uint64_t id, StoredObject* out,
                        std::string* cause, bool* busy) {
  if (busy != nullptr) *busy = false;
  tERROR e = ReadThroughStorage(s, storage, id, out, /*full=*/false, cause, busy);
  if (HV_FAILED(e)) {
    // Replaced since the walk by something that is no file: refused as ReadObjectQuietly
    // refuses it, in the same words.
    std::string stray;
    // An entry that is a file, or is gone, keeps the result and cause of the failed read.
    if (tERROR refused = RefuseStrayEntry(s, id, &stray); HV_FAILED(refused)) {
      *cause = std::move(stray);
      // The failed read may have set this, but a refused entry is not one to wait for.
      if (busy != nullptr) *busy = false;
      return refused;
    }
  }
  return e;
}

bool ReadObject(Session& s, uint64_t id, std::string_view verb, Reporter& r, StoredObject* out,
                bool full) {
  std::string cause;
  tERROR e = ReadObjectQuietly(s, id, out, full, &cause);
  if (HV_FAILED(e)) r.Fail(verb, FormatId(id), cause, e);
  return HV_SUCCEEDED(e);
}

std::vector<uint64_t> Select(Session& s, const SelectionArgs& args, const Filter& filter,
                             std::string_view verb, Reporter& r,
                             std::vector<StoredObject>* objects) {
  std::vector<std::string> texts = args.ids;
  if (!args.ids_from.empty()) {
    std::string error;
    if (!ReadList(args.ids_from, args.null, &texts, &error)) {
      r.Fail("read", args.ids_from == "-" ? "standard input" : args.ids_from, error,
             ERR_READ_FAILED);
      // An unreadable list selects nothing, not even the identifiers given beside it, so no
      // command acts on half a selection.
      return {};
    }
  }
  std::vector<uint64_t> ids;
  // Judged by the arguments, not by what the list held: an empty list file selects nothing.
  // Testing texts instead would turn it into the whole store, which for delete means every object.
  const bool given = !args.ids.empty() || !args.ids_from.empty();
  if (given) {
    std::set<uint64_t> seen;
    for (const std::string& text : texts) {
      uint64_t id = 0;
      // Only the first mention of an object counts, so identifiers resolving to 5, 3, 5 give 5, 3.
      // One that fails to resolve is skipped and the rest go on.
      if (s.Resolve(text, verb, r, &id) && seen.insert(id).second) ids.push_back(id);
    }
  } else {
    tERROR e = s.ListIds(&ids);
    if (HV_FAILED(e)) {
      r.Fail(verb, s.folder(), "the store cannot be listed: " + DescribeCode(e), e);
      return {};
    }
  }
  // Without a filter nothing is read and *objects is left untouched, so a caller cannot count on
  // it being filled.
  if (!filter.Any()) {
    if (r.verbose()) r.Note("selected " + Plural(ids.size(), "object"));
    return ids;
  }
  // Every object is read for the filters; what passes is put in the order of its store time.
  std::vector<std::pair<uint64_t, StoredObject>> kept;
  for (uint64_t id : ids) {
    StoredObject o;
    std::string cause;
    tERROR e = ReadObjectQuietly(s, id, &o, /*full=*/false, &cause);
    if (HV_FAILED(e)) {
      r.Fail("read", FormatId(id), cause, e);
      continue;
    }
    // An object without a store time gets 0 as its sort key.
    if (filter.Matches(o)) kept.emplace_back(o.stored.value_or(0), std::move(o));
  }
  // Identifiers the user gave keep their order. For the whole store, equal times fall back to the
  // identifier: (200, id 1), (100, id 9), (100, id 4) become 4, 9, 1.
  if (!given) {
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.second.id < b.second.id;
    });
  }
  ids.clear();
  if (objects) objects->clear();
  for (auto& [stored, o] : kept) {
    // The identifier is taken before o is moved away, and both lists grow together, so ids[i]
    // belongs to (*objects)[i].
    ids.push_back(o.id);
    if (objects) objects->push_back(std::move(o));
  }
  if (r.verbose()) r.Note("selected " + Plural(ids.size(), "object"));
  return ids;
}

AuditEvent ObjectEvent(std::string_view action, uint64_t id, const StoredObject* o) {
  AuditEvent event;
  event.action = std::string(action);
  event.id = id;
  // RunDelete first builds its event with null and replaces it if the container reads, so deleting
  // a damaged object is still logged by identifier.
  if (o != nullptr) {
    event.name = o->name;
    if (o->sha256) event.sha256 = HexSha256(*o->sha256);
    if (o->info) event.reason = o->info->reason;
  }
  return event;
}

}  // namespace hvq
