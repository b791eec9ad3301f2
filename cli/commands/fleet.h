// hvq push and the fleet commands: the local store sent to a central S3 bucket, and the
// objects of every host read back from it (fleet/push.h describes the layout).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/config.h"
#include "cli/errors.h"
#include "cli/selection.h"
#include "cli/session.h"
#include "fleet/catalog.h"
#include "fleet/object_store.h"

namespace hvq {

// The [fleet] settings with their defaults filled in and the keys resolved.
struct FleetTarget {
  FleetConfig config;
  std::string prefix;  // without slashes at its ends
  std::string host;    // the configured one, else the machine's host name
};

// Fills in *target from the configuration (and the environment's AWS keys). False with
// *error in words (never holding a secret) when the central store is not configured.
bool MakeFleetTarget(const FleetConfig& config, FleetTarget* target, std::string* error);

// The central store of target; null with *error in words (no secret in it).
std::unique_ptr<hv::fleet::ObjectStore> OpenCentralStore(const FleetTarget& target,
                                                         std::string* error);

// The text of a store's failure, for a message.
std::string DescribeStoreError(const hv::fleet::Status& s);

struct PushArgs {
  std::optional<int64_t> retain;  // --retain AGE in seconds (else the configuration's)
  bool json = false;
  // How long to wait for another push of this store to end before saying it runs.
  double wait_seconds = 2;
  // Started by a command after it changed the store: leaves the work to a push that runs.
  bool automatic = false;
  // Containers above this go in multipart uploads of part_size bytes (0: the defaults).
  uint64_t multipart_threshold = 0;
  uint64_t part_size = 0;
  unsigned parallel_parts = 0;  // parts of an upload sent at a time (0: the default)
  // --check: sends again what the central store does not hold as it was sent.
  bool check = false;
};
void RunPush(Session& s, const FleetTarget& target, const PushArgs& args, Reporter& r);

// Starts `hvq push` for the store of s in the background, detached, its output discarded
// (its result goes to the audit trail), so that the command that changed the store neither
// waits for it nor fails with it.
void StartAutoPush(Session& s, const GlobalOptions& global);

struct FleetListArgs {
  SelectionArgs select;
  Filter filter;
  std::vector<std::string> hosts;  // --host (empty: every host)
  bool deleted = false;            // also the objects deleted on their host
  bool json = false;
  bool long_format = false;
  std::string sort = "stored";
  bool reverse = false;
};
void RunFleetList(const FleetTarget& target, const FleetListArgs& args, Reporter& r);

void RunFleetInit(const FleetTarget& target, Reporter& r);

// fleet show | export | verify | pull HOST/ID
struct FleetObjectArgs {
  std::string what;    // show, export, verify, pull
  std::string object;  // HOST/ID (ID: a unique prefix among the host's objects)
  bool json = false;
  // export
  std::string output;
  bool overwrite = false;
  bool force_damaged = false;
  std::string stream;
};
// Runs show, export or verify on the object read from the central store; pull copies it
// into the local store, which open_local opens (one kernel runs in a process at a time: the
// object is decoded in a session of its own first, and the local one opened afterwards).
void RunFleetObject(const FleetTarget& target, const GlobalOptions& global,
                    const FleetObjectArgs& args,
                    const std::function<std::unique_ptr<Session>()>& open_local, Reporter& r);

}  // namespace hvq
