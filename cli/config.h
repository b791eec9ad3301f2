// hvq's configuration files (TOML): /etc/hvq/hvq.conf for the machine, then
// $XDG_CONFIG_HOME/hvq/hvq.conf (or ~/.config/hvq/hvq.conf) for the user, each value of the
// later file replacing the earlier one's; $HVQ_CONFIG names one file to read instead of
// both (/dev/null for none). The command line overrides every value. A file that is missing
// is skipped.
//
//   store = "/var/lib/hvq/store"   # the store folder
//   streams = "xattr"              # or "depot"
//   limit = "2G"                   # the largest file stored (K, M, G, T; or a number of bytes)
//   [prune]
//   older_than = "90d"             # what hvq prune removes with no arguments
//   max_total = "50G"
//   [audit]
//   syslog = true                  # also send each audited event to the system journal
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/store_path.h"

namespace hvq {

struct Config {
  std::optional<std::string> store;
  std::optional<std::string> streams;
  std::optional<uint64_t> limit;
  std::optional<std::string> prune_older_than;
  std::optional<std::string> prune_max_total;
  std::optional<bool> syslog;
  std::vector<std::string> files;  // the files read, in order
};

// The files to read, in order, for the environment.
std::vector<std::string> ConfigFiles(const EnvReader& env);

// Reads the configuration files into *out. False with *error naming the file (and line) at
// fault for a file that cannot be read or parsed, a value of the wrong type or an unknown
// setting, and for a file that someone other than the user `uid` or root could change (it
// chooses the store, and with it what a restore writes).
bool LoadConfig(const EnvReader& env, uid_t uid, Config* out, std::string* error);

// Reads one file's text (name is for messages); the same rules.
bool ParseConfig(const std::string& text, const std::string& name, Config* out, std::string* error);

}  // namespace hvq
