// The per-host catalog: one object, PREFIX/HOST/catalog.json, that lists every object a
// host has pushed, with the fields `hvq list --json` gives for it, its container's SHA-256
// and where the bucket keeps it. Each push that changes it rewrites it whole in one PUT, so a
// reader always gets a whole catalog, and a fleet is listed with one GET per host.
//
//   {"format": 1, "host": "fs1", "written": "2026-12-25T01:02:03Z",
//    "objects": [{"id": "…", "size": 5, "sha256": "…", "stored": "…", "name": "…",
//                 "reason": "…", "streams": 0,
//                 "key": "fleet/fs1/….zrq", "etag": "…", "version_id": "…",
//                 "container_size": 4096, "container_sha256": "…",
//                 "pushed": "2026-12-25T01:02:03Z", "retain_until": "…", "retain_mode": "…",
//                 "deleted": false, "deleted_at": null}, …]}
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleet/object_store.h"

namespace hv::fleet {

// One object of a host.
struct CatalogEntry {
  std::string id;                 // 16 hexadecimal digits
  nlohmann::ordered_json fields;  // its `list --json` entry (id, size, sha256, stored, ...)
  std::string key;                // where the bucket keeps its container
  std::string etag, version_id;   // of the version pushed
  uint64_t container_size = 0;    // bytes of the container file
  std::string container_sha256;   // hex
  int64_t pushed = 0;             // Unix time of its push
  std::optional<Retention> retention;
  bool deleted = false;  // deleted on its host (the remote copy stays)
  int64_t deleted_at = 0;
};

struct Catalog {
  std::string host;
  int64_t written = 0;
  std::vector<CatalogEntry> objects;  // in identifier order
};

// The keys of a host's objects: PREFIX/HOST/NAME (PREFIX empty: HOST/NAME). A prefix is
// given without slashes at its ends.
std::string HostPrefix(const std::string& prefix, const std::string& host);
std::string ObjectKey(const std::string& prefix, const std::string& host, const std::string& id);
std::string CatalogKey(const std::string& prefix, const std::string& host);

// An ISO 8601 UTC time of Unix seconds ("2026-12-25T01:02:03Z"), and back (0 when text is none).
std::string IsoTime(int64_t unix_seconds);
int64_t ParseIsoTime(const std::string& text);

// The JSON of one entry, and of a whole catalog.
nlohmann::ordered_json EntryJson(const CatalogEntry& e);
std::string CatalogJson(const Catalog& c);
// The SHA-256 (hex) of what a catalog says of its objects, its time left out: two catalogs
// with the same digest say the same.
std::string CatalogDigest(const Catalog& c);

// Reads a catalog's text. False with *error in words when it is not one.
bool ParseEntry(nlohmann::ordered_json j, CatalogEntry* e, std::string* error);
bool ParseCatalog(const std::string& text, Catalog* c, std::string* error);

// Writes c as the catalog of its host under prefix, in one PUT (for hvq push, and for a
// benchmark that makes catalogs of its own), under retention when given: in a bucket with
// versions each catalog written then stays as it was, so what a host once listed cannot be
// hidden by a catalog written later.
Status WriteCatalog(ObjectStore& store, const std::string& prefix, const Catalog& c,
                    const std::optional<Retention>& retention = std::nullopt);
// Reads the catalog of host; NotFound() when the host has none.
Status ReadCatalog(ObjectStore& store, const std::string& prefix, const std::string& host,
                   Catalog* c, std::string* error);

// The hosts that have pushed under prefix (one LIST with a delimiter), in name order.
Status ListHosts(ObjectStore& store, const std::string& prefix, std::vector<std::string>* hosts);

}  // namespace hv::fleet
