// The commands of hvq. Each runs on an open session, reports every failure through the
// reporter (one line each) and goes on with the next item where that makes sense; the
// exit status follows from reporter.failed().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "cli/selection.h"
#include "cli/session.h"
#include "cli/stored_object.h"

namespace hvq {

struct StoreArgs {
  std::vector<std::string> files;
  std::string files_from;  // a file naming more files, one a line ("-": standard input)
  bool null = false;       // -0: files_from's names are NUL-separated
  bool recursive = false;  // -r: the regular files under each named folder
  bool move = false;
  std::string reason;
  unsigned jobs = 0;          // small files stored at a time (0: one per processor, at most 8)
  std::string from_clamscan;  // a scanner's report to take the files from ("-": standard input)
  bool json = false;          // print one JSON array of what became of each stored file
};
void RunStore(Session& s, const StoreArgs& args, Reporter& r);
// Stores the detections of the scanner's report args.from_clamscan, each with its detection
// name as the reason; refused lines of the report are reported as failures.
void RunStoreFromClamscan(Session& s, const StoreArgs& args, Reporter& r);

struct ListArgs {
  SelectionArgs select;  // default: every object
  Filter filter;
  bool json = false;
  bool long_format = false;     // --long: with the SHA-256
  std::string sort = "stored";  // stored | name | size | reason
  bool reverse = false;
};
void RunList(Session& s, const ListArgs& args, Reporter& r);
// The line of an object in a listing: identifier, size, store time, name, reason, number of
// saved streams; the long one has the SHA-256 (or "-") behind the identifier.
std::string ListLine(const StoredObject& o, bool long_format);

struct ShowArgs {
  SelectionArgs select;
  Filter filter;
  bool json = false;
};
void RunShow(Session& s, const ShowArgs& args, Reporter& r);

struct RestoreArgs {
  SelectionArgs select;
  Filter filter;
  std::string to;  // empty: the names they were stored under
  bool overwrite = false;
  bool all_versions = false;  // every object of a name a filter selected, not the newest
  bool flat = false;          // --to DIR of several: base names only, not their folders
  bool parents = false;       // make the missing folders of each target (MakeParents)
};
void RunRestore(Session& s, const RestoreArgs& args, Reporter& r);

struct DeleteArgs {
  SelectionArgs select;
  Filter filter;
  bool dry_run = false;  // only print what would be deleted
  bool force = false;    // remove an object file that another process holds, all the same
};
void RunDelete(Session& s, const DeleteArgs& args, Reporter& r);

struct CountArgs {
  bool refresh = false;
  bool size = false;  // also what the objects' files take
};
void RunCount(Session& s, const CountArgs& args, Reporter& r);

struct ExportArgs {
  SelectionArgs select;  // one object, or several into the folder -o names
  Filter filter;
  std::string output;          // empty: standard output
  bool overwrite = false;      // replace an existing output file
  bool force_damaged = false;  // write content that does not match its SHA-256 all the same
  std::string stream;          // a saved stream's bytes instead of the content (empty: content)
};
void RunExport(Session& s, const ExportArgs& args, Reporter& r);

struct VerifyArgs {
  SelectionArgs select;  // default: every stored object
  Filter filter;
  bool json = false;
};
void RunVerify(Session& s, const VerifyArgs& args, Reporter& r);

struct PruneArgs {
  std::optional<int64_t> older_than;  // seconds: remove what was stored longer ago
  std::optional<uint64_t> max_total;  // bytes: remove the oldest until the rest fits
  bool dry_run = false;               // only say what would go
};
void RunPrune(Session& s, const PruneArgs& args, Reporter& r);

struct LogArgs {
  std::string since;  // an ISO 8601 time or an age ("30d"); empty: everything
  bool json = false;
};
void RunLog(Session& s, const LogArgs& args, Reporter& r);

struct UpdateArgs {
  SelectionArgs select;  // no --reason filter: --reason is the new reason
  Filter filter;
  std::string reason;
  bool dry_run = false;  // only print what would be updated
};
void RunUpdate(Session& s, const UpdateArgs& args, Reporter& r);

// Opens stored object id for reading and decodes what it records (all of it with full,
// else what a listing shows: see ReadStoredObject); reports a failure (naming the
// identifier) and gives false.
bool ReadObject(Session& s, uint64_t id, std::string_view verb, Reporter& r, StoredObject* out,
                bool full = true);
// The same without reporting: the result, and on a failure *cause in words. An entry that
// is no file is refused (RefuseStrayEntry) before the storage opens it. Safe to call
// from several threads at a time (without --trace, whose lines would interleave).
// *busy (if given) tells whether it failed because another process was writing it.
tERROR ReadObjectQuietly(Session& s, uint64_t id, StoredObject* out, bool full, std::string* cause,
                         bool* busy = nullptr);
// ReadObjectQuietly (without full) through storage (the session's or its ReadingStorage)
// for an object whose entry a walk of the store has just found, which stood on a regular
// file that holds something: the entry is looked at only when the read fails, and one
// that is no file by then is refused in the words of RefuseStrayEntry, as
// ReadObjectQuietly refuses it.
tERROR ReadWalkedObject(Session& s, StorageClient& storage, uint64_t id, StoredObject* out,
                        std::string* cause, bool* busy = nullptr);
// Opens stored object id for reading as a container, waiting a moment for another process
// that writes it (Session::RetryWhileHeld); on a failure *cause in words, and *busy (if
// given) whether another process was writing it.
tERROR OpenToRead(Session& s, uint64_t id, hOBJECT* handle, std::string* cause,
                  bool* busy = nullptr);
// OpenToRead through storage (the session's, or its ReadingStorage).
tERROR OpenToReadThrough(Session& s, StorageClient& storage, uint64_t id, hOBJECT* handle,
                         std::string* cause, bool* busy = nullptr);

// ERR_OBJECT_REFUSED, with *cause in words, when the store folder's entry for id is no file
// (a link planted there, a folder): nothing is to be read through it. Else errOK.
tERROR RefuseStrayEntry(Session& s, uint64_t id, std::string* cause);

// What verify, restore and export say of an object whose named values no longer match the
// SHA-256 recorded for them.
inline constexpr char kValuesDamaged[] =
    "its recorded values (name, attributes, times, owner, streams, reason) differ from the ones "
    "recorded at the store";

// The objects a selection names: its identifiers (and those of its list) resolved, in the
// order given, or with none every stored object (in the store's order; with filters, oldest
// store first); with filters, only those that pass them. Objects read for the filters are kept in
// *objects (same order; may be null). Identifiers that do not resolve and objects that cannot be
// read are reported.
std::vector<uint64_t> Select(Session& s, const SelectionArgs& args, const Filter& filter,
                             std::string_view verb, Reporter& r,
                             std::vector<StoredObject>* objects = nullptr);

// Runs work on `threads` threads at once, the calling thread one of them, and returns when
// every one has returned; work takes its share of the items itself.
void RunOnThreads(unsigned threads, const std::function<void()>& work);

// The audit event of an action on stored object id: its name, SHA-256 and reason from o
// (null: not read).
AuditEvent ObjectEvent(std::string_view action, uint64_t id, const StoredObject* o);

// Writes one line to standard output.
void PrintLine(const std::string& line);

// Writes the result of one item: with --json (r.json()) the object {"id": id, action: what,
// "name": name} on one line (name left out when empty; kept whole when it is not UTF-8, see
// PutName), else "ACTION ID  NAME" ("ID  NAME" for an empty action) made safe to print.
void PrintResult(Reporter& r, const std::string& action, uint64_t id, const std::string& name);

}  // namespace hvq
