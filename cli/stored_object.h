// What a stored object's container records, decoded: the name it was stored under, its
// attributes, times, owner and mode, its saved streams, the store's own values and hvq's
// information record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/content_hash.h"
#include "cli/info_record.h"
#include "cli/storage_client.h"
#include "host/abi/abi.h"

namespace hvq {

struct SavedStream {
  std::string name;  // as the file system names it (UTF-8 bytes)
  uint64_t size = 0;
};

struct Security {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // 07777
  bool acl = false;   // an access ACL is recorded too
};

struct StoredObject {
  uint64_t id = 0;
  uint64_t size = 0;                    // bytes of content
  std::string name;                     // full name it was stored under (bytes)
  std::optional<uint64_t> recorded_id;  // "cNP_HV_ID"
  std::optional<uint32_t> restorer;     // "cNP_HV_RESTORER_PID"
  std::optional<uint32_t> attributes;
  std::optional<uint64_t> created, modified, accessed, stored;  // FILETIMEs
  std::optional<Security> security;
  std::vector<SavedStream> streams;
  std::optional<Sha256> sha256;         // hv::kHvqSha256
  std::optional<Xxh3> xxh3;             // hv::kHvqXxh3 (read with full only)
  std::optional<Sha256> values_sha256;  // hv::kHvqValuesSha256 (read with full only)
  // With full and values_sha256: whether the named values still hash to it.
  std::optional<bool> values_intact;
  std::optional<InfoFields> info;      // hvq's information record
  tERROR info_error = errOK;           // why "cNP_HV_INFO" could not be read, if it is there
  std::vector<std::string> malformed;  // named properties whose value has a wrong form
  std::vector<std::pair<std::string, uint64_t>> other;  // named properties hvq does not know
};

// Reads everything from an open container of object id. Values of a wrong form are listed
// in `malformed` and left out. Returned failures: the content size cannot be read, the
// records cannot be loaded (their load's result), or the container records no identifier
// (ERR_CORRUPTED: a file that is no container of the store opens as an empty one).
// Without full, only what a listing shows is read (size, name, identifier, store time,
// SHA-256, information record, the names of the saved streams): the other fields stay empty, the
// saved streams' sizes 0, and the names the container holds are not walked.
tERROR ReadStoredObject(hOBJECT root, Container& container, uint64_t id, StoredObject* out,
                        bool full = true);

// The SHA-256 recorded in an open container into *out (none when it records none). A value
// of another size than 32 bytes is ERR_BAD_PROPERTY_VALUE; a failure to read the records
// is returned as it is.
tERROR ReadRecordedSha256(Container& container, std::optional<Sha256>* out);

// The SHA-256 of the named values of an open container (all but hvq's two digests): for
// each, in the byte order of the names, the name's length (4 bytes, little-endian), the
// name, the value's length and the value.
tERROR ValuesSha256(Container& container, Sha256* out);

// Records ValuesSha256 of a container open for writing in it, and flushes it.
tERROR WriteValuesSha256(Container& container);

// The bytes of saved stream `index` (its place in StoredObject::streams) of an open
// container into *out. A stream saved without data reads as empty.
tERROR ReadSavedStream(Container& container, unsigned index, std::string* out);

// The last component of a full name ("" when it ends with '/').
std::string BaseName(const std::string& full_name);

}  // namespace hvq
