// hvq push's work on the central store: sends a host's objects, records its deletions, sends
// its audit log and rewrites its catalog, keeping what it sent in the push state. It knows
// the local store only through LocalStore (the caller reads containers and opens files),
// so it is tested on its own against an in-memory bucket. The remote layout and the order of
// the steps are described at the top of push.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet/object_store.h"
#include "fleet/push_state.h"

namespace hv::fleet {

struct PushOptions {
  std::string prefix;  // without slashes at its ends (may be empty)
  std::string host;
  std::string target;  // names the central store (endpoint, bucket); see PushState::target
  // Object Lock retention of what is pushed: none when retain_seconds is 0.
  int64_t retain_seconds = 0;
  Retention::Mode retain_mode = Retention::Mode::kCompliance;
  // Containers larger than this go in multipart uploads of part_size bytes (at least 5 MiB
  // where the store is S3).
  uint64_t multipart_threshold = 64ull << 20;
  uint64_t part_size = 16ull << 20;
  // Parts of one upload sent at a time (the store takes calls from several threads): one
  // stream to a gateway is slower than its disk, so four keep it busy.
  unsigned parallel_parts = 4;
  // Containers sent whole (one PUT each) at a time: a store of many small objects is mostly
  // round trips, which one PUT after another waits out.
  unsigned parallel_objects = 8;
  // Lists what the central store holds of this host first, and sends again every object
  // whose container (the version sent) is not there or is another: the push state alone
  // takes what it sent for there.
  bool check_remote = false;
  std::function<int64_t()> clock;  // Unix seconds (null: the real time)
};

// One object file of the local store.
struct LocalObject {
  std::string id;  // 16 hexadecimal digits
  std::string path;
};

// What the push needs of the local store.
struct LocalStore {
  std::string state_path;  // the push state's file (its folder exists)
  std::string audit_path;  // the audit log (empty: none)
  // Opens the object file at path for reading, so that no writer changes it while it is
  // open (a shared lock): the descriptor, or -1 with *cause in words (busy: another process
  // is writing it). The push closes it.
  std::function<int(const std::string& path, std::string* cause, bool* busy)> open_file;
  // The `list --json` fields of object id, read from its container. False with *cause when
  // it cannot be read (*busy: not now, as it is being stored or written: the next push sends
  // it, and this one does not fail for it).
  std::function<bool(const std::string& id, nlohmann::ordered_json* fields, std::string* cause,
                     bool* busy)>
      read_fields;
};

struct PushReport {
  struct Item {
    std::string id;
    std::string what;   // "sent", "resumed", "resent", "retained", "deleted", "skipped", "failed"
    std::string cause;  // skipped, failed: why
    uint64_t bytes = 0;
  };
  std::vector<Item> items;
  uint64_t bytes_sent = 0;
  uint64_t audit_bytes = 0;   // of the audit log sent
  size_t audit_retained = 0;  // audit segments sent before without a retention, given one now
  bool catalog_written = false;
  std::vector<std::string> failures;  // one line each, no secret
  size_t unchanged = 0;               // objects found as they were sent
  size_t missing = 0;  // with check_remote: sent objects not found as sent in the central store
  bool ok() const { return failures.empty(); }
};

// Pushes `objects` (every object file of the store) to store. The caller holds the push lock.
PushReport Push(ObjectStore& store, const PushOptions& options, const LocalStore& local,
                const std::vector<LocalObject>& objects);

// The user metadata an object is sent with: its fields, made printable ASCII (EncodeValue).
Metadata ObjectMetadata(const nlohmann::ordered_json& fields, const std::string& host,
                        const std::string& container_sha256);
// Bytes as printable ASCII: '%' and every byte outside ' '..'~' as %XX.
std::string EncodeValue(std::string_view bytes);
std::string DecodeValue(std::string_view text);

}  // namespace hv::fleet
