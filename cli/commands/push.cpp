// hvq push [--retain AGE] [--json]: sends the store to the central store of the [fleet]
// settings (the work itself, and the remote layout, in fleet/push.cpp). One push of a store
// runs at a time: it holds an exclusive lock on STORE/.hvq-push/lock (an open file
// description lock, which goes with the process however it ends); a second one waits a
// moment for it, then says that another push runs. A push started by a command that changed
// the store (auto push) leaves a request (STORE/.hvq-push/again) and, when another push
// holds the lock, ends at once: that push looks for the request when it is done and pushes
// once more, so a burst of stores leaves no queue of waiting processes. The push state beside the
// lock says what was sent, so an unchanged store pushes without reading a container.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/commands/commands.h"
#include "cli/commands/fleet.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/json_out.h"
#include "cli/object_file.h"
#include "fleet/push.h"
#include "platform/file_locks.h"

namespace hvq {
namespace {

using hv::platform::FileLock;
using hv::platform::SetFileLock;

// Takes the push lock of the store, waiting up to wait_seconds: the descriptor holding it,
// or -1 with *busy (another push holds it) or *cause.
int TakePushLock(const std::string& folder, double wait_seconds, bool* busy, std::string* cause) {
  const std::string path = hv::fleet::PushStateFolder(folder) + "/lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *cause = path + ": " + std::strerror(errno);
    return -1;
  }
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int64_t>(wait_seconds * 1000));
  for (;;) {
    DWORD e = SetFileLock(fd, FileLock::kExclusive);
    if (e == ERROR_SUCCESS || e == ERROR_NOT_SUPPORTED) return fd;  // no locks: as before
    if (e != ERROR_SHARING_VIOLATION) {
      *cause = path + ": cannot be locked";
      ::close(fd);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= until) {
      *busy = true;
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One push, under the lock; whether it succeeded.
bool PushUnderLock(Session& s, const FleetTarget& target, const PushArgs& args, Reporter& r) {
  const std::string where =
      "s3://" + *target.config.bucket + "/" + hv::fleet::HostPrefix(target.prefix, target.host);
  AuditEvent event;
  event.action = "push";
  event.target = where;
  auto fail = [&](const std::string& cause, tERROR code) {
    r.Fail("push", where, cause, code);
    event.result = code;
    event.cause = cause;
    s.Audit(event, r);
    return false;
  };
  std::string error;
  std::unique_ptr<hv::fleet::ObjectStore> store = OpenCentralStore(target, &error);
  if (!store) return fail(error, ERR_BAD_PROPERTY_VALUE);
  hv::fleet::PushOptions options;
  options.prefix = target.prefix;
  options.host = target.host;
  options.target = target.config.endpoint.value_or("") + " " + *target.config.bucket;
  options.retain_seconds = args.retain ? *args.retain : target.config.retain.value_or(0);
  options.retain_mode = target.config.retain_mode.value_or("compliance") == "governance"
                            ? hv::fleet::Retention::Mode::kGovernance
                            : hv::fleet::Retention::Mode::kCompliance;
  if (args.multipart_threshold != 0) options.multipart_threshold = args.multipart_threshold;
  if (args.part_size != 0) options.part_size = args.part_size;
  if (args.parallel_parts != 0) options.parallel_parts = args.parallel_parts;
  options.check_remote = args.check;

  hv::fleet::LocalStore local;
  local.state_path = hv::fleet::PushStatePath(s.folder());
  local.audit_path = s.folder() + "/" + AuditLog::kFileName;
  local.open_file = [&](const std::string& path, std::string* cause, bool* busy_now) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      *cause = std::strerror(errno);
      return -1;
    }
    // A shared lock: no writer (a store, an update) changes the file while it is sent.
    DWORD e = SetFileLock(fd, FileLock::kShared);
    if (e == ERROR_SHARING_VIOLATION) {
      *cause = kBusy;
      *busy_now = true;
      ::close(fd);
      return -1;
    }
    return fd;
  };
  local.read_fields = [&](const std::string& id_text, nlohmann::ordered_json* fields,
                          std::string* cause, bool* busy_now) {
    uint64_t id = std::stoull(id_text, nullptr, 16);
    if (IsHiddenObjectFile(s.folder(), id)) {
      *cause = "being stored";
      *busy_now = true;
      return false;
    }
    StoredObject o;
    tERROR e = ReadObjectQuietly(s, id, &o, /*full=*/false, cause, busy_now);
    s.FlushTrace();
    if (HV_FAILED(e)) return false;
    *fields = ListEntryJson(o);
    return true;
  };
  std::vector<uint64_t> ids;
  if (tERROR e = s.ListIds(&ids); HV_FAILED(e)) return fail(DescribeCode(e), e);
  std::vector<hv::fleet::LocalObject> objects;
  for (uint64_t id : ids) objects.push_back({FormatId(id), s.ObjectPath(id)});

  hv::fleet::PushReport report = hv::fleet::Push(*store, options, local, objects);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["target"] = where;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& item : report.items) {
    if (item.what == "failed") continue;  // reported as a failure
    if (item.what == "skipped" && !r.json()) {
      r.Note("skipped " + item.id + ": " + item.cause + " (the next push sends it)");
      continue;
    }
    if (r.json()) {
      nlohmann::ordered_json j = {{"id", item.id}, {"action", item.what}};
      if (!item.cause.empty()) j["cause"] = item.cause;
      if (item.bytes != 0) j["bytes"] = item.bytes;
      items.push_back(std::move(j));
    } else if (!args.automatic) {
      PrintLine(item.what + " " + item.id +
                (item.bytes != 0 ? "  " + FormatSize(item.bytes) : std::string()));
    }
  }
  for (const std::string& failure : report.failures) r.Fail("push", where, failure, ERR_FAILED);
  if (r.json()) {
    out["objects"] = std::move(items);
    out["unchanged"] = report.unchanged;
    if (args.check) out["missing"] = report.missing;
    out["bytes_sent"] = report.bytes_sent;
    out["audit_bytes_sent"] = report.audit_bytes;
    out["audit_segments_retained"] = report.audit_retained;
    out["catalog_written"] = report.catalog_written;
    out["result"] = report.ok() ? "ok" : "failed";
    PrintLine(DumpJson(out));
  } else if (!args.automatic && report.ok()) {
    r.Info("pushed to " + where + ": " + std::to_string(report.unchanged) + " unchanged, " +
           (args.check ? std::to_string(report.missing) + " missing from it sent again, "
                       : std::string()) +
           FormatSize(report.bytes_sent) + " sent" +
           (report.catalog_written ? ", catalog written" : ""));
  }
  // A push that only sent audit lines (those of the push before it) is not itself audited:
  // else every push would leave a line for the next one to send.
  bool acted = !report.ok();
  for (const auto& item : report.items) acted = acted || item.what != "skipped";
  if (!acted) return true;
  event.result = report.ok() ? errOK : ERR_FAILED;
  if (!report.ok()) event.cause = report.failures.front();
  s.Audit(event, r);
  s.SyncAudit(r);
  return report.ok();
}

}  // namespace

void RunPush(Session& s, const FleetTarget& target, const PushArgs& args, Reporter& r) {
  const std::string state_folder = hv::fleet::PushStateFolder(s.folder());
  if (::mkdir(state_folder.c_str(), 0700) != 0 && errno != EEXIST) {
    r.Fail("push", state_folder, std::strerror(errno), CodeFromErrno(errno));
    return;
  }
  // A push that changed commands ask for: it is left to the push that runs, if one does,
  // which looks for the request when it is done and pushes once more.
  const std::string again = state_folder + "/again";
  if (args.automatic) {
    int fd = ::open(again.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  bool busy = false;
  std::string error;
  int lock = TakePushLock(s.folder(), args.automatic ? 0 : args.wait_seconds, &busy, &error);
  if (lock < 0) {
    if (busy && args.automatic) return;  // the push that runs sends it
    r.Fail("push", s.folder(), busy ? "another push of this store runs" : error,
           busy ? ERR_ACCESS_DENIED : ERR_FAILED);
    return;
  }
  for (;;) {
    ::unlink(again.c_str());
    const bool ok = PushUnderLock(s, target, args, r);
    ::close(lock);
    // Asked again while it ran: once more, unless it failed (the next push catches up) or
    // another push has the lock now (that one sends it).
    if (!ok || Interrupted() || ::access(again.c_str(), F_OK) != 0) return;
    lock = TakePushLock(s.folder(), 0, &busy, &error);
    if (lock < 0) return;
  }
}

}  // namespace hvq
