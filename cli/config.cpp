/*
 * Reads hvq's TOML settings into a Config, from one file named by the environment or from the
 * system file and then the user's. LoadConfig walks the paths ConfigFiles gives, checks that each
 * opens and who may write it, and hands its text to ParseConfig. Parsing stores a setting only
 * when the text has it, so a later file overrides an earlier one setting by setting. Unknown names
 * and wrong types are errors, and the first one ends the load with a message naming the file.
 */
#include "cli/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

// Both macros must come before the include. Without exceptions, toml::parse returns a result that
// has to be tested before its table is used.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "cli/format.h"
#include "cli/time_spec.h"

namespace hvq {
namespace {

constexpr const char* kSystemConfig = "/etc/hvq/hvq.conf";

// An empty variable counts as unset, so HVQ_CONFIG="" still gives the default files.
const char* Get(const EnvReader& env, const char* name) {
  const char* v = env(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// Gives a position such as "hvq.conf:12" to start an error message.
std::string Where(const std::string& name, const toml::source_region& at) {
  return name + ":" + std::to_string(at.begin.line);
}

// A text value of key in table, or an error.
bool Text(const toml::table& table, std::string_view key, const std::string& name,
          std::optional<std::string>* out, std::string* error) {
  const toml::node* node = table.get(key);
  // An absent key is a success that leaves *out alone; this keeps the value an earlier file gave.
  if (node == nullptr) return true;
  if (!node->is_string()) {
    *error = Where(name, node->source()) + ": " + std::string(key) + " must be a text";
    return false;
  }
  *out = node->as_string()->get();
  return true;
}

// A true or false value of key in table, or an error.
bool Flag(const toml::table& table, std::string_view key, const std::string& name,
          std::optional<bool>* out, std::string* error) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_boolean()) {
    *error = Where(name, node->source()) + ": fleet." + std::string(key) + " must be true or false";
    return false;
  }
  *out = node->as_boolean()->get();
  return true;
}

// Reads the [fleet] table into f. Its key names were already checked by ParseConfig; here only
// types and values are. On an error, the fields read before it stay changed.
bool ParseFleet(const toml::table& t, const std::string& name, FleetConfig* f, std::string* error) {
  struct {
    const char* key;
    std::optional<std::string>* value;
  } texts[] = {
      {"endpoint", &f->endpoint},     {"region", &f->region},   {"bucket", &f->bucket},
      {"prefix", &f->prefix},         {"host", &f->host},       {"access_key", &f->access_key},
      {"secret_key", &f->secret_key}, {"ca_file", &f->ca_file}, {"retain_mode", &f->retain_mode}};
  for (const auto& text : texts) {
    // The message names the setting only: a value (a secret key) is never repeated.
    if (const toml::node* node = t.get(text.key); node != nullptr && !node->is_string()) {
      *error = Where(name, node->source()) + ": fleet." + text.key + " must be a text";
      return false;
    }
    // The type is known to be right here: the test above comes first so that its message can say
    // "fleet.", which the one in Text does not.
    if (!Text(t, text.key, name, text.value, error)) return false;
  }
  if (f->retain_mode && *f->retain_mode != "compliance" && *f->retain_mode != "governance") {
    *error = name + ": fleet.retain_mode must be \"compliance\" or \"governance\"";
    return false;
  }
  if (const toml::node* retain = t.get("retain")) {
    std::optional<int64_t> age;
    if (retain->is_string()) age = ParseAge(retain->as_string()->get());
    // A retain that is not a text leaves age empty, so it gets the same message as a text that
    // ParseAge refuses or an age of zero or less.
    if (!age || *age <= 0) {
      *error = Where(name, retain->source()) + ": fleet.retain must be an age such as \"90d\"";
      return false;
    }
    f->retain = age;
  }
  if (f->host && (f->host->empty() || f->host->find('/') != std::string::npos)) {
    *error = name + ": fleet.host must be a name without '/'";
    return false;
  }
  // The && stops at the first bad flag, so its message is the one returned.
  return Flag(t, "allow_http", name, &f->allow_http, error) &&
         Flag(t, "auto_push", name, &f->auto_push, error);
}

}  // namespace

std::vector<std::string> ConfigFiles(const EnvReader& env) {
  // A file named here replaces both defaults rather than adding to them.
  if (const char* one = Get(env, "HVQ_CONFIG")) return {one};
  std::vector<std::string> files = {kSystemConfig};
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead: HOME=/home/u gives
  // /home/u/.config/hvq/hvq.conf.
  if (const char* xdg = Get(env, "XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    files.push_back(std::string(xdg) + "/hvq/hvq.conf");
  } else if (const char* home = Get(env, "HOME")) {
    files.push_back(std::string(home) + "/.config/hvq/hvq.conf");
  }
  return files;
}

// Adds the settings of one text to *out; name serves only for messages. On false, *out may already
// hold part of them. has_secret may be null; otherwise it tells whether this text itself sets
// fleet.secret_key, whatever earlier files held.
bool ParseConfig(const std::string& text, const std::string& name, Config* out, std::string* error,
                 bool* has_secret) {
  if (has_secret != nullptr) *has_secret = false;
  toml::parse_result parsed = toml::parse(text, name);
  if (!parsed) {
    *error =
        Where(name, parsed.error().source()) + ": " + std::string(parsed.error().description());
    return false;
  }
  const toml::table& top = parsed.table();
  for (const auto& [key, node] : top) {
    const std::string k(key.str());
    // A section name counts as known only when it is a table: "prune = 5" is refused here, so the
    // get_as below finds null only for an absent section.
    const bool known = k == "store" || k == "streams" || k == "limit" ||
                       ((k == "prune" || k == "audit" || k == "fleet") && node.is_table());
    if (!known) {
      *error = Where(name, node.source()) + ": unknown setting " + k;
      return false;
    }
  }
  if (!Text(top, "store", name, &out->store, error)) return false;
  if (!Text(top, "streams", name, &out->streams, error)) return false;
  if (out->streams && *out->streams != "xattr" && *out->streams != "depot") {
    *error = name + ": streams must be \"xattr\" or \"depot\"";
    return false;
  }
  if (const toml::node* limit = top.get("limit")) {
    std::optional<uint64_t> bytes;
    // The sign is tested before the cast, since -1 would turn into a huge unsigned limit. An
    // integer is taken as it stands, while a text goes through ParseSize.
    if (limit->is_integer() && limit->as_integer()->get() > 0) {
      bytes = static_cast<uint64_t>(limit->as_integer()->get());
    } else if (limit->is_string()) {
      bytes = ParseSize(limit->as_string()->get());
    }
    if (!bytes || *bytes == 0) {
      *error = Where(name, limit->source()) + ": limit must be a size such as \"2G\"";
      return false;
    }
    out->limit = bytes;
  }
  // A new fleet key has to be added both here and in ParseFleet, or it is refused as unknown.
  struct Section {
    const char* table;
    std::vector<std::string_view> keys;
  } sections[] = {{"prune", {"older_than", "max_total"}},
                  {"audit", {"syslog"}},
                  {"fleet",
                   {"endpoint", "region", "bucket", "prefix", "host", "access_key", "secret_key",
                    "allow_http", "ca_file", "retain", "retain_mode", "auto_push"}}};
  for (const Section& section : sections) {
    const toml::table* t = top.get_as<toml::table>(section.table);
    if (t == nullptr) continue;
    for (const auto& [key, node] : *t) {
      bool known = false;
      for (std::string_view k : section.keys) known = known || key.str() == k;
      if (!known) {
        *error = Where(name, node.source()) + ": unknown setting " + section.table + "." +
                 std::string(key.str());
        return false;
      }
    }
    if (std::string(section.table) == "fleet") {
      if (!ParseFleet(*t, name, &out->fleet, error)) return false;
      if (has_secret != nullptr) *has_secret = t->get("secret_key") != nullptr;
    } else if (std::string(section.table) == "prune") {
      if (!Text(*t, "older_than", name, &out->prune_older_than, error)) return false;
      // Both prune values are kept as plain text; their form is not checked here.
      if (!Text(*t, "max_total", name, &out->prune_max_total, error)) return false;
    } else if (const toml::node* syslog = t->get("syslog")) {
      if (!syslog->is_boolean()) {
        *error = Where(name, syslog->source()) + ": audit.syslog must be true or false";
        return false;
      }
      out->syslog = syslog->as_boolean()->get();
    }
  }
  return true;
}

// Order matters: the system file comes first, so the user's wins where both give a setting.
// Returns true with *out unchanged when no default file exists.
bool LoadConfig(const EnvReader& env, uid_t uid, Config* out, std::string* error) {
  for (const std::string& file : ConfigFiles(env)) {
    if (file == "/dev/null") continue;  // HVQ_CONFIG=/dev/null: no settings at all
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      // A default file may be missing, but one named by HVQ_CONFIG must exist. Any other failure
      // to open, such as a denied permission, is an error for both.
      if (errno == ENOENT && Get(env, "HVQ_CONFIG") == nullptr) continue;
      *error = file + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    // The owner must be uid or root, with no write bit for group or others: mode 0644 passes, 0664
    // is refused.
    if (::stat(file.c_str(), &st) == 0 &&
        ((st.st_uid != uid && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      *error = file + " can be changed by someone other than you or root (chmod go-w, chown)";
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    bool has_secret = false;
    if (!ParseConfig(text.str(), file, out, error, &has_secret)) return false;
    // This waits until after parsing, which alone tells whether the file holds the key. Mode 0644
    // is fine without a key; with one, 0640 is refused and 0600 passes.
    if (has_secret && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      *error = file + " holds fleet.secret_key and others can read it (chmod go-r " + file + ")";
      return false;
    }
    // Lists just the files that were read and accepted, in the order they were applied.
    out->files.push_back(file);
  }
  return true;
}

}  // namespace hvq
