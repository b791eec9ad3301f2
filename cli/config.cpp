#include "cli/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "cli/format.h"

namespace hvq {
namespace {

constexpr const char* kSystemConfig = "/etc/hvq/hvq.conf";

const char* Get(const EnvReader& env, const char* name) {
  const char* v = env(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

std::string Where(const std::string& name, const toml::source_region& at) {
  return name + ":" + std::to_string(at.begin.line);
}

// A text value of key in table, or an error.
bool Text(const toml::table& table, std::string_view key, const std::string& name,
          std::optional<std::string>* out, std::string* error) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return true;
  if (!node->is_string()) {
    *error = Where(name, node->source()) + ": " + std::string(key) + " must be a text";
    return false;
  }
  *out = node->as_string()->get();
  return true;
}

}  // namespace

std::vector<std::string> ConfigFiles(const EnvReader& env) {
  if (const char* one = Get(env, "HVQ_CONFIG")) return {one};
  std::vector<std::string> files = {kSystemConfig};
  if (const char* xdg = Get(env, "XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    files.push_back(std::string(xdg) + "/hvq/hvq.conf");
  } else if (const char* home = Get(env, "HOME")) {
    files.push_back(std::string(home) + "/.config/hvq/hvq.conf");
  }
  return files;
}

bool ParseConfig(const std::string& text, const std::string& name, Config* out,
                 std::string* error) {
  toml::parse_result parsed = toml::parse(text, name);
  if (!parsed) {
    *error =
        Where(name, parsed.error().source()) + ": " + std::string(parsed.error().description());
    return false;
  }
  const toml::table& top = parsed.table();
  for (const auto& [key, node] : top) {
    const std::string k(key.str());
    const bool known = k == "store" || k == "streams" || k == "limit" ||
                       ((k == "prune" || k == "audit") && node.is_table());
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
  struct Section {
    const char* table;
    std::vector<std::string_view> keys;
  } sections[] = {{"prune", {"older_than", "max_total"}}, {"audit", {"syslog"}}};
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
    if (std::string(section.table) == "prune") {
      if (!Text(*t, "older_than", name, &out->prune_older_than, error)) return false;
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

bool LoadConfig(const EnvReader& env, uid_t uid, Config* out, std::string* error) {
  for (const std::string& file : ConfigFiles(env)) {
    if (file == "/dev/null") continue;  // HVQ_CONFIG=/dev/null: no settings at all
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      if (errno == ENOENT && Get(env, "HVQ_CONFIG") == nullptr) continue;
      *error = file + ": " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 &&
        ((st.st_uid != uid && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
      *error = file + " can be changed by someone other than you or root (chmod go-w, chown)";
      return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!ParseConfig(text.str(), file, out, error)) return false;
    out->files.push_back(file);
  }
  return true;
}

}  // namespace hvq
