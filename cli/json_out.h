// The JSON forms of --json, for scripts.
#pragma once

#include <nlohmann/json.hpp>

#include "cli/stored_object.h"

namespace hvq {

// Puts a name (any bytes) at key: the text itself, and when it is not UTF-8 also its exact
// bytes, since the text then has replacement characters in their place: in hex at key +
// "_hex" and in base64 at key + "_bytes" (as the audit trail keeps them).
void PutName(nlohmann::ordered_json& j, const std::string& key, const std::string& name);

// The entry of `list --json`: id, size, stored, name, reason, streams (a count).
nlohmann::ordered_json ListEntryJson(const StoredObject& o);

// The object of `show --json`: every decoded value; absent values are null.
nlohmann::ordered_json ShowJson(const StoredObject& o);

// The text of a JSON value as hvq prints it: indented, ASCII only (every other character
// escaped), and bytes that are not UTF-8 replaced, so the output always parses.
std::string DumpJson(const nlohmann::ordered_json& value);
// The same on one line, for a series of objects one a line.
std::string DumpJsonLine(const nlohmann::ordered_json& value);

}  // namespace hvq
