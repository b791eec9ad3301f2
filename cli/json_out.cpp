/*
 * Builds the JSON of stored objects and turns it into text. ListEntryJson and ShowJson share the
 * helpers for times, hashes and names, so a value looks the same in both; a missing value becomes
 * null and its key stays. The ordered JSON type prints keys in the order they are set here. Names
 * may hold bytes that are not UTF-8, which PutName records exactly and the dump functions replace.
 */
#include "cli/json_out.h"

#include <cstdio>

#include "cli/audit.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"

namespace hvq {

using json = nlohmann::ordered_json;

namespace {

// A time of 0 counts as not recorded and gives null, not the year 1601.
json Time(const std::optional<uint64_t>& t) {
  return t && *t != 0 ? json(FormatFiletime(*t, true)) : json(nullptr);
}

}  // namespace

void PutName(json& j, const std::string& key, const std::string& name) {
  j[key] = name;
  if (!IsUtf8(name)) {
    std::string hex;
    char buf[4];
    // unsigned char matters: a signed 0xe9 would widen to ffffffe9 and be cut to "ff" by the
    // buffer.
    for (unsigned char c : name) {
      std::snprintf(buf, sizeof(buf), "%02x", c);
      hex += buf;
    }
    j[key + "_hex"] = hex;
    j[key + "_bytes"] = Base64(name);
  }
}

namespace {

json Sha256Json(const StoredObject& o) {
  return o.sha256 ? json(HexSha256(*o.sha256)) : json(nullptr);
}

}  // namespace

json ListEntryJson(const StoredObject& o) {
  json j = json::object();
  j["id"] = FormatId(o.id);
  j["size"] = o.size;
  j["sha256"] = Sha256Json(o);
  j["stored"] = Time(o.stored);
  PutName(j, "name", o.name);
  j["reason"] = o.info ? json(o.info->reason) : json(nullptr);
  j["streams"] = o.streams.size();
  return j;
}

json ShowJson(const StoredObject& o) {
  json j = json::object();
  j["id"] = FormatId(o.id);
  PutName(j, "name", o.name);
  j["size"] = o.size;
  j["sha256"] = Sha256Json(o);
  j["attributes"] = o.attributes ? json(*o.attributes) : json(nullptr);
  j["attribute_letters"] = o.attributes ? json(AttributeLetters(*o.attributes)) : json(nullptr);
  j["created"] = Time(o.created);
  j["modified"] = Time(o.modified);
  j["accessed"] = Time(o.accessed);
  j["stored"] = Time(o.stored);
  j["owner"] = o.security ? json(o.security->uid) : json(nullptr);
  j["group"] = o.security ? json(o.security->gid) : json(nullptr);
  j["mode"] = o.security ? json(o.security->mode) : json(nullptr);
  j["acl"] = o.security ? json(o.security->acl) : json(nullptr);
  j["reason"] = o.info ? json(o.info->reason) : json(nullptr);
  j["stored_by"] = o.info ? json(o.info->user) : json(nullptr);
  j["stored_by_uid"] = o.info ? json(o.info->uid) : json(nullptr);
  j["host"] = o.info ? json(o.info->host) : json(nullptr);
  j["tool"] = o.info ? json(o.info->tool) : json(nullptr);
  j["restorer"] = o.restorer ? json(*o.restorer) : json(nullptr);
  json streams = json::array();
  for (const SavedStream& s : o.streams) {
    json e = json::object();
    PutName(e, "name", s.name);
    e["size"] = s.size;
    streams.push_back(e);
  }
  j["streams"] = streams;
  json other = json::array();
  // Each inner pair starts with a string, so nlohmann builds an object from the braces and not an
  // array.
  for (const auto& [name, size] : o.other) other.push_back(json{{"name", name}, {"size", size}});
  j["other_properties"] = other;
  j["malformed_properties"] = o.malformed;
  return j;
}

// The replace handler is needed because the default one throws on bytes that are not UTF-8.
std::string DumpJson(const json& value) {
  return value.dump(2, ' ', true, json::error_handler_t::replace);
}

// An indent of -1 puts everything on one line, and line breaks inside strings are escaped, so one
// line holds one whole object.
std::string DumpJsonLine(const json& value) {
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

}  // namespace hvq
