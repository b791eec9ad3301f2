// What hvq push has sent, kept in the store folder (STORE/.hvq-push/state.json) so that a
// push of an unchanged store reads no container and sends nothing: for each object the marks
// of its file when it was sent (size, inode, change times), its catalog entry, the multipart
// upload in progress, how much of the audit log went, and the digest of the last catalog
// written. The file is replaced whole (a new file, flushed, renamed over it), so it is the
// old state or the new one, never a mix.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fleet/catalog.h"

namespace hv::fleet {

// What tells that a file changed without reading it.
struct FileMark {
  uint64_t size = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  static FileMark Of(const struct stat& st);
  bool operator==(const FileMark& o) const = default;
};

struct PushedObject {
  CatalogEntry entry;
  FileMark mark;  // of the file whose container was sent (or found sent already)
};

// A multipart upload begun: resumed by the next push while the file is unchanged.
struct PendingUpload {
  std::string id;  // the object's identifier
  std::string key;
  std::string upload_id;  // empty: being started (its id may not have come back)
  FileMark mark;
  std::string container_sha256;
  uint64_t part_size = 0;
};

// An audit segment sent without a retention: it gets one once a retention is asked for.
struct UnkeptSegment {
  std::string key;
  std::string version_id;
  bool operator==(const UnkeptSegment& o) const = default;
};

struct PushState {
  // Where it was pushed (endpoint, bucket, prefix, host): a state of another target is
  // not used, so pointing hvq at another store pushes everything again.
  std::string target;
  std::map<std::string, PushedObject> objects;  // by identifier
  std::optional<PendingUpload> upload;
  uint64_t audit_sent = 0;                  // bytes of audit.jsonl sent
  std::vector<UnkeptSegment> audit_unkept;  // segments sent without a retention
  std::string catalog_digest;  // CatalogDigest of the last catalog written (empty: none)
};

// The folder of the state inside a store folder, and its file.
std::string PushStateFolder(const std::string& store_folder);
std::string PushStatePath(const std::string& store_folder);

// Reads the state file; a missing one gives an empty state. False with *error for a file
// that cannot be read or is no state.
bool LoadPushState(const std::string& path, PushState* state, std::string* error);
// Replaces the state file with state (atomically and durably). False with *error.
bool SavePushState(const std::string& path, const PushState& state, std::string* error);

}  // namespace hv::fleet
