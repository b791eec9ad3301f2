// One run of hvq against one store: a kernel with the module loaded into it, hvq's record
// type registered, and one HVStorage object bound to the store folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/audit.h"
#include "cli/errors.h"
#include "cli/progress.h"
#include "cli/storage_client.h"
#include "kernel/kernel.h"

namespace hvq {

// The global options, as the command line gave them.
struct GlobalOptions {
  std::string store;              // --store (empty: the default folder)
  std::string streams = "xattr";  // --streams xattr|depot
  std::optional<uint64_t> limit;  // --limit in bytes
  std::optional<unsigned> trace;  // --trace LEVEL
  bool insecure_store = false;    // --insecure-store: use a store others could change
  std::string configured_store;   // the configuration file's store (empty: none)
  bool create = true;             // make a missing store (false: a command that only reads)
  bool audit = false;             // keep the store's audit trail (hvq itself always does)
  bool audit_to_system = true;    // send audited events to the journal or syslog too
};

// How much content the module's copy moves between two progress ticks.
constexpr uint64_t kCopyChunk = 16384;

class Session {
 public:
  // Makes the kernel, loads the module, registers the record type, makes the store folder
  // if it is missing (or, for a command that only reads, fails with "no store at DIR"), refuses it
  // when someone other than the user or root could change what it holds (StoreFolderProblem; unless
  // insecure_store) and opens the storage on it. Reports its own failure and gives null.
  static std::unique_ptr<Session> Open(const GlobalOptions& options, Reporter& reporter);
  ~Session();

  hv::kernel::Kernel& kernel() { return *kernel_; }
  hOBJECT root() { return kernel_->root(); }
  StorageClient& storage() { return *storage_; }
  // A second storage object on the same folder, made by the first call (on one thread,
  // before others use it), for opening objects to read while a walk of storage() goes on
  // beside them: each storage object has a lock of its own, which a walk's every step holds
  // exclusively, and so does every open of an object. storage() when it cannot be made.
  StorageClient& ReadingStorage();
  // A storage object of worker k of several that store at once: storage() for worker 0, for
  // the others one each, made by their first call (any thread), with storage()'s size limit.
  // Each storage object has a lock of its own that its every step holds, so workers that
  // shared one would wait for each other; on one folder they work as processes would.
  // storage() when one cannot be made.
  StorageClient& WorkerStorage(size_t k);
  const std::string& folder() const { return folder_; }
  // The storage's size limit in bytes, 0 for none.
  uint64_t limit() const { return limit_; }

  // Progress ticks of the module's copies advance `bar` (null: none) by kCopyChunk each.
  // While Interrupted(), a tick is answered with a failure, which stops the copy.
  void SetProgress(ProgressBar* bar) { progress_ = bar; }

  // Writes the module's trace lines taken since the last call to standard error (with
  // --trace only), one safe line each.
  void FlushTrace();
  // Appends an event to the store's audit trail; a failure to write it is reported (once a
  // run) and fails the run, though the operation it records stands.
  void Audit(const AuditEvent& event, Reporter& reporter);
  // Makes the audit lines written so far durable, reporting a failure.
  void SyncAudit(Reporter& reporter);

  // Whether --trace was given.
  bool tracing() const { return trace_.has_value(); }

  // Opens a native file IO on an existing file for reading, as a child of the root. On
  // failure *io is null and *native_error holds the platform's error for it.
  tERROR OpenSource(const std::string& path, hOBJECT* io, tDWORD* native_error);

  // The path of the object file of id in the store folder.
  std::string ObjectPath(uint64_t id) const;

  // Whether another opener (another hvq, a hook, a timer's prune) holds the object file of
  // id so that a reader (as_writer false: a writer holds it) or a writer (as_writer true:
  // anyone holds it) could not open it now. Asks the file's locks; opens nothing for data
  // and changes nothing. False for a file that is missing or cannot be looked at.
  bool ObjectHeld(uint64_t id, bool as_writer) const;

  // Waits while a writer of another process holds the object file of id, with the pauses of
  // RetryWhileHeld; true when it is free (or gone) by then.
  bool WaitForWriter(uint64_t id);

  // Runs op, a call that opens the object file of id as a reader or a writer, and runs it
  // again while it fails with ERR_ACCESS_DENIED because another process holds the file, a
  // few times with a short growing pause (under 0.4 s in all), so that an update or a read
  // of a moment is waited for. *held (if given) tells whether the last failure was that.
  tERROR RetryWhileHeld(uint64_t id, bool as_writer, const std::function<tERROR()>& op,
                        bool* held = nullptr);

  // Every identifier the store lists, in its order. Entries that are not object files
  // are left out.
  tERROR ListIds(std::vector<uint64_t>* ids);

  // Resolves what a user typed (a unique prefix) to an identifier, or reports why not.
  bool Resolve(const std::string& text, std::string_view verb, Reporter& reporter, uint64_t* id);

 private:
  Session() = default;
  tERROR OnTick();

  std::unique_ptr<hv::kernel::Kernel> kernel_;
  hOBJECT storage_object_ = nullptr;
  std::unique_ptr<StorageClient> storage_;
  hOBJECT reading_object_ = nullptr;  // ReadingStorage's, once made
  std::unique_ptr<StorageClient> reading_;
  std::mutex workers_mu_;                // guards the two below
  std::vector<hOBJECT> worker_objects_;  // WorkerStorage's, index k - 1
  std::vector<std::unique_ptr<StorageClient>> workers_;
  std::string folder_;
  uint64_t limit_ = 0;
  std::optional<unsigned> trace_;
  ProgressBar* progress_ = nullptr;
  uint64_t subscription_ = 0;
  std::unique_ptr<AuditLog> audit_;
  bool audit_failed_ = false;
  std::optional<std::vector<uint64_t>> ids_;  // ListIds, kept for Resolve
};

}  // namespace hvq
