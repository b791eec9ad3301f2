/*
 * Turns a host's catalog into JSON text and back, and keeps that text in an object store.
 * WriteCatalog puts what CatalogJson and EntryJson produce under CatalogKey; ReadCatalog gets the
 * same key and passes the text to ParseCatalog, which hands each entry to ParseEntry. Listing
 * fields without a member of their own travel through an entry's fields in both directions, so
 * they survive a rewrite. ListHosts reads no catalog and works from key names alone.
 */
#include "fleet/catalog.h"

#include <ctime>

#include "fleet/digest.h"

namespace hv::fleet {

using json = nlohmann::ordered_json;

std::string HostPrefix(const std::string& prefix, const std::string& host) {
  return prefix.empty() ? host + "/" : prefix + "/" + host + "/";
}

std::string ObjectKey(const std::string& prefix, const std::string& host, const std::string& id) {
  return HostPrefix(prefix, host) + id + ".zrq";
}

std::string CatalogKey(const std::string& prefix, const std::string& host) {
  return HostPrefix(prefix, host) + "catalog.json";
}

std::string IsoTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The whole text must match, so one trailing character gives 0, which is also the value of
// 1970-01-01T00:00:00Z. timegm takes the fields as UTC, where mktime would apply the local time
// zone.
int64_t ParseIsoTime(const std::string& text) {
  struct tm tm {};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0') return 0;
  return static_cast<int64_t>(timegm(&tm));
}

namespace {

const char* ModeName(Retention::Mode m) {
  return m == Retention::Mode::kCompliance ? "compliance" : "governance";
}

}  // namespace

json EntryJson(const CatalogEntry& e) {
  // The listing's fields go in first, so a member below wins over a field of the same name. The
  // JSON type keeps insertion order, and an overwritten key such as id stays in its place.
  json j = e.fields.is_object() ? e.fields : json::object();
  j["id"] = e.id;
  j["key"] = e.key;
  j["etag"] = e.etag;
  j["version_id"] = e.version_id;
  j["container_size"] = e.container_size;
  j["container_sha256"] = e.container_sha256;
  j["pushed"] = IsoTime(e.pushed);
  // An absent retention is written as null, not left out; ParseEntry ignores values that are not
  // strings and so reads it back as no retention.
  j["retain_until"] = e.retention ? json(IsoTime(e.retention->retain_until)) : json(nullptr);
  j["retain_mode"] = e.retention ? json(ModeName(e.retention->mode)) : json(nullptr);
  j["deleted"] = e.deleted;
  j["deleted_at"] = e.deleted ? json(IsoTime(e.deleted_at)) : json(nullptr);
  return j;
}

namespace {

json ObjectsJson(const Catalog& c) {
  json objects = json::array();
  for (const CatalogEntry& e : c.objects) objects.push_back(EntryJson(e));
  return objects;
}

// The output is compact and pure ASCII. With the replace handler, invalid UTF-8, as a file name
// may contain, becomes U+FFFD; the library's default would throw.
std::string Dump(const json& j) { return j.dump(-1, ' ', true, json::error_handler_t::replace); }

}  // namespace

std::string CatalogJson(const Catalog& c) {
  json j = json::object();
  j["format"] = 1;
  j["host"] = c.host;
  j["written"] = IsoTime(c.written);
  j["objects"] = ObjectsJson(c);
  return Dump(j) + "\n";
}

std::string CatalogDigest(const Catalog& c) {
  // The order of entries and of the fields within them counts: the same objects listed in another
  // order give another digest.
  return Hex(Sha256(c.host + "\n" + Dump(ObjectsJson(c))));
}

bool ParseEntry(json j, CatalogEntry* e, std::string* error) {
  if (!j.is_object()) {
    *error = "an entry that is no object";
    return false;
  }
  *e = CatalogEntry();
  e->fields = json::object();
  std::string retain_until, retain_mode, deleted_at;
  // One pass: what says where the bucket keeps the object goes to its members, the rest
  // (the listing's fields) is kept as it is.
  for (auto& [key, value] : j.items()) {
    // A value of another type leaves its target at the default, so a damaged field does not reject
    // the entry.
    auto text = [&](std::string* out) {
      if (value.is_string()) *out = value.get<std::string>();
    };
    if (key == "key") {
      text(&e->key);
    } else if (key == "etag") {
      text(&e->etag);
    } else if (key == "version_id") {
      text(&e->version_id);
    } else if (key == "container_size") {
      // A negative, fractional or textual size fails this test and leaves 0.
      if (value.is_number_unsigned()) e->container_size = value.get<uint64_t>();
    } else if (key == "container_sha256") {
      text(&e->container_sha256);
    } else if (key == "pushed") {
      std::string t;
      text(&t);
      e->pushed = ParseIsoTime(t);
    } else if (key == "retain_until") {
      text(&retain_until);
    } else if (key == "retain_mode") {
      text(&retain_mode);
    } else if (key == "deleted") {
      e->deleted = value.is_boolean() && value.get<bool>();
    } else if (key == "deleted_at") {
      text(&deleted_at);
    } else {
      // The identifier goes both to its member and into fields. It has to be copied first, because
      // the next line moves the value away.
      if (key == "id" && value.is_string()) e->id = value.get<std::string>();
      e->fields[key] = std::move(value);
    }
  }
  if (e->id.empty()) {
    *error = "an entry without an identifier";
    return false;
  }
  e->deleted_at = deleted_at.empty() ? 0 : ParseIsoTime(deleted_at);
  // The time decides whether there is a retention at all; a mode without one is dropped.
  if (!retain_until.empty()) {
    Retention r;
    r.retain_until = ParseIsoTime(retain_until);
    // Only the exact word "governance" selects that mode; a missing or unknown mode is read as
    // compliance.
    r.mode =
        retain_mode == "governance" ? Retention::Mode::kGovernance : Retention::Mode::kCompliance;
    e->retention = r;
  }
  return true;
}

bool ParseCatalog(const std::string& text, Catalog* c, std::string* error) {
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // catches.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("objects") || !j["objects"].is_array() ||
      !j.contains("host") || !j["host"].is_string()) {
    *error = "not a catalog";
    return false;
  }
  // A missing format counts as 0 and is refused. Up to here *c is untouched.
  if (j.value("format", 0) != 1) {
    *error = "a catalog of format " + std::to_string(j.value("format", 0)) + " (this hvq reads 1)";
    return false;
  }
  c->host = j["host"].get<std::string>();
  c->written = j.contains("written") && j["written"].is_string() ? ParseIsoTime(j["written"]) : 0;
  c->objects.clear();
  for (json& o : j["objects"]) {
    CatalogEntry e;
    // One bad entry fails the whole catalog, and *c then holds the entries read before it, so
    // callers should not use it after a false return.
    if (!ParseEntry(std::move(o), &e, error)) return false;
    c->objects.push_back(std::move(e));
  }
  return true;
}

Status WriteCatalog(ObjectStore& store, const std::string& prefix, const Catalog& c,
                    const std::optional<Retention>& retention) {
  const std::string text = CatalogJson(c);
  PutOptions options;
  options.retention = retention;
  options.content_type = "application/json";
  // The digest covers exactly the string that is put, its final newline included.
  options.sha256_hex = Hex(Sha256(text));
  return store.PutBytes(CatalogKey(prefix, c.host), text, options);
}

Status ReadCatalog(ObjectStore& store, const std::string& prefix, const std::string& host,
                   Catalog* c, std::string* error) {
  std::string text;
  Status s = store.GetBytes(CatalogKey(prefix, host), &text);
  // The store's status is passed on unchanged, so a host without a catalog stays distinct from one
  // whose catalog cannot be parsed. *error is filled only in the latter case.
  if (!s.ok()) return s;
  if (!ParseCatalog(text, c, error)) {
    StoreError e;
    e.message = CatalogKey(prefix, host) + ": " + *error;
    return Status::Fail(e);
  }
  return Status::Ok();
}

Status ListHosts(ObjectStore& store, const std::string& prefix, std::vector<std::string>* hosts) {
  std::vector<std::string> prefixes;
  std::vector<ObjectInfo> objects;  // beside the hosts: none of ours
  const std::string under = prefix.empty() ? "" : prefix + "/";
  // The delimiter folds the keys below each host into one prefix: under "fleet/", the key
  // "fleet/fs1/catalog.json" comes back as "fleet/fs1/", which the loop trims to "fs1". A host
  // with objects but no catalog is listed too.
  Status s = store.List(under, "/", &objects, &prefixes);
  if (!s.ok()) return s;
  // Clearing only after a successful listing leaves the caller's list as it was on failure.
  hosts->clear();
  for (const std::string& p : prefixes) {
    std::string host = p.substr(under.size());
    if (!host.empty() && host.back() == '/') host.pop_back();
    if (!host.empty()) hosts->push_back(host);
  }
  return Status::Ok();
}

}  // namespace hv::fleet
