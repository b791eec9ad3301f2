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
//   [fleet]                        # the central store hvq push sends the store to
//   endpoint = "https://s3.example.org"
//   region = "us-east-1"
//   bucket = "quarantine"
//   prefix = "fleet"               # the keys are PREFIX/HOST/...
//   host = "fs1"                   # default: the machine's host name
//   access_key = "..."             # or $AWS_ACCESS_KEY_ID; a file holding
//   secret_key = "..."             # a secret must be readable by its owner only
//   allow_http = false             # true: a plain http:// endpoint is allowed
//   ca_file = "/etc/ssl/fleet-ca.pem"
//   retain = "90d"                 # Object Lock retention of each pushed object
//   retain_mode = "compliance"     # or "governance"
//   auto_push = false              # store, update, delete and prune push on their own
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/store_path.h"

namespace hvq {

// The [fleet] section.
struct FleetConfig {
  std::optional<std::string> endpoint, region, bucket, prefix, host;
  std::optional<std::string> access_key, secret_key;  // never printed
  std::optional<bool> allow_http;
  std::optional<std::string> ca_file;
  std::optional<int64_t> retain;           // seconds
  std::optional<std::string> retain_mode;  // "compliance" | "governance"
  std::optional<bool> auto_push;
};

struct Config {
  std::optional<std::string> store;
  std::optional<std::string> streams;
  std::optional<uint64_t> limit;
  std::optional<std::string> prune_older_than;
  std::optional<std::string> prune_max_total;
  std::optional<bool> syslog;
  FleetConfig fleet;
  std::vector<std::string> files;  // the files read, in order
};

// The files to read, in order, for the environment.
std::vector<std::string> ConfigFiles(const EnvReader& env);

// Reads the configuration files into *out. False with *error naming the file (and line) at
// fault for a file that cannot be read or parsed, a value of the wrong type or an unknown
// setting, and for a file that someone other than the user `uid` or root could change (it
// chooses the store, and with it what a restore writes); and for a file holding a secret key
// that anyone but its owner can read.
bool LoadConfig(const EnvReader& env, uid_t uid, Config* out, std::string* error);

// Reads one file's text (name is for messages); the same rules. *has_secret (if given) tells
// whether the text holds a secret key.
bool ParseConfig(const std::string& text, const std::string& name, Config* out, std::string* error,
                 bool* has_secret = nullptr);

}  // namespace hvq
