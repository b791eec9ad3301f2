#include "cli/audit.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include <systemd/sd-journal.h>
#include <nlohmann/json.hpp>

#include "cli/errors.h"
#include "cli/escape.h"
#include "cli/ids.h"
#include "fleet/digest.h"

namespace hvq {
namespace {

std::string TimeText(int64_t unix_ms) {
  time_t seconds = static_cast<time_t>(unix_ms / 1000);
  struct tm tm {};
  ::gmtime_r(&seconds, &tm);
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(unix_ms % 1000));
  return buf;
}

// The line is written by hand, one append after another, as nlohmann's dump() would write
// the object: a store writes one line per file, and building the object first cost more
// than the rest of the line's work.

// Appends a UTF-8 text as a JSON string: the escapes of dump() without ensure_ascii.
void PutJsonString(std::string* out, std::string_view text) {
  out->push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
          *out += escaped;
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

// Appends ,"key": to the object begun in out (the first key without the comma).
void PutKey(std::string* out, std::string_view key) {
  if (out->size() > 1) out->push_back(',');
  out->push_back('"');
  *out += key;
  *out += "\":";
}

// Puts a text that may hold any bytes: as it is when it is UTF-8, else with its bytes
// replaced and the exact bytes beside it in base64.
void PutText(std::string* out, std::string_view key, const std::string& bytes) {
  PutKey(out, key);
  if (IsUtf8(bytes)) {
    PutJsonString(out, bytes);
    return;
  }
  nlohmann::ordered_json lossy = bytes;
  *out += lossy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  PutKey(out, std::string(key) + "_bytes");
  PutJsonString(out, Base64(bytes));
}

// Puts a text known to be UTF-8 (ours), or null when empty and null_if_empty.
void PutPlain(std::string* out, std::string_view key, std::string_view text,
              bool null_if_empty = false) {
  PutKey(out, key);
  if (null_if_empty && text.empty()) {
    *out += "null";
  } else {
    PutJsonString(out, text);
  }
}

// Sends one syslog datagram to the socket at path without waiting; false when there is no
// socket or nobody reads it (a message the receiver has no room for is dropped).
bool SendDatagram(int fd, const std::string& path, const std::string& datagram) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof(to.sun_path), "%s", path.c_str());
  if (::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) >= 0)
    return true;
  return errno != ENOENT && errno != ECONNREFUSED && errno != ENOTDIR;
}

// Whether a journal takes native messages on this machine.
bool JournalRuns() {
  struct stat st {};
  return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::string Base64(std::string_view bytes) { return hv::fleet::Base64Of(bytes); }

AuditIdentity AuditIdentity::OfThisProcess() {
  AuditIdentity who;
  who.uid = ::geteuid();
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    who.user = found->pw_name;
  struct utsname u {};
  if (::uname(&u) == 0) who.host = u.nodename;
  who.version = HVQ_VERSION;
  return who;
}

std::string AuditLine(const AuditEvent& e, const AuditIdentity& who, int64_t unix_ms) {
  std::string line = "{";
  line.reserve(384);
  PutPlain(&line, "time", TimeText(unix_ms));
  PutPlain(&line, "action", e.action);
  PutPlain(&line, "id", e.id ? FormatId(*e.id) : std::string(), /*null_if_empty=*/true);
  PutText(&line, "name", e.name);
  if (!e.target.empty()) PutText(&line, "target", e.target);
  PutPlain(&line, "sha256", e.sha256, /*null_if_empty=*/true);
  PutText(&line, "reason", e.reason);
  PutText(&line, "user", who.user);
  PutKey(&line, "uid");
  line += std::to_string(who.uid);
  PutText(&line, "host", who.host);
  PutPlain(&line, "version", who.version);
  PutPlain(&line, "result", HV_SUCCEEDED(e.result) ? std::string("ok") : CodeName(e.result));
  if (HV_FAILED(e.result)) PutText(&line, "cause", e.cause);
  line.push_back('}');
  return line;
}

AuditLog::AuditLog(std::string folder, bool to_system, std::string syslog_socket)
    : path_(std::move(folder) + "/" + kFileName),
      to_system_(to_system),
      who_(AuditIdentity::OfThisProcess()),
      syslog_socket_(std::move(syslog_socket)) {}

AuditLog::~AuditLog() {
  std::string ignored;
  Sync(&ignored);
  if (fd_ >= 0) ::close(fd_);
  if (syslog_fd_ >= 0) ::close(syslog_fd_);
}

bool AuditLog::Record(const AuditEvent& e, std::string* error) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string line = AuditLine(e, who_, now) + "\n";
  {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd_ < 0) {
        *error = path_ + ": " + std::strerror(errno);
        return false;
      }
    }
    // One write: appended at the end as a whole, whoever else appends.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      *error = path_ + ": " + (n < 0 ? std::strerror(errno) : "a short write");
      return false;
    }
    pending_ = true;
  }
  if (to_system_) SendToSystem(e);
  return true;
}

bool AuditLog::Sync(std::string* error) {
  std::lock_guard<std::mutex> g(mu_);
  SendHeldLocked();
  if (!pending_) return true;
  if (::fdatasync(fd_) != 0) {
    *error = path_ + ": " + std::strerror(errno);
    return false;
  }
  pending_ = false;
  return true;
}

void AuditLog::SendToSystem(const AuditEvent& e) {
  const std::string id = e.id ? FormatId(*e.id) : std::string();
  const std::string result = HV_SUCCEEDED(e.result) ? std::string("ok") : CodeName(e.result);
  const std::string message = "hvq " + e.action + (id.empty() ? "" : " " + id) + " " +
                              SafeText(e.name) + ": " +
                              (HV_SUCCEEDED(e.result) ? result : result + " " + SafeText(e.cause));
  const int priority = HV_SUCCEEDED(e.result) ? LOG_NOTICE : LOG_WARNING;
  // Whether a journal runs, and the syslog socket, are found once per log: a store of many
  // files sends one event per file.
  bool journal = false;
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (journal_ < 0) journal_ = JournalRuns() ? 1 : 0;
    journal = journal_ == 1;
    if (!journal && syslog_fd_ < 0) {
      // syslog(3) waits when the receiver does not read; an audit line is never worth a
      // hung quarantine, so the message is sent as syslog(3) would, but without waiting.
      syslog_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      pid_ = ::getpid();
    }
    fd = syslog_fd_;
  }
  if (journal) {
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", priority, "SYSLOG_IDENTIFIER=hvq",
                    "HVQ_ACTION=%s", e.action.c_str(), "HVQ_ID=%s", id.c_str(), "HVQ_NAME=%s",
                    e.name.c_str(), "HVQ_SHA256=%s", e.sha256.c_str(), "HVQ_REASON=%s",
                    e.reason.c_str(), "HVQ_RESULT=%s", result.c_str(), "HVQ_UID=%u",
                    static_cast<unsigned>(who_.uid), "HVQ_STORE=%s",
                    path_.substr(0, path_.size() - std::strlen(kFileName) - 1).c_str(), nullptr);
    return;
  }
  if (fd < 0) return;
  std::string datagram =
      "<" + std::to_string(LOG_USER | priority) + ">hvq[" + std::to_string(pid_) + "]: " + message;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (syslog_missing_) {
      held_.push_back(std::move(datagram));
      if (held_.size() >= kMostHeld) SendHeldLocked();
      return;
    }
  }
  if (SendDatagram(fd, syslog_socket_, datagram)) return;
  std::lock_guard<std::mutex> g(mu_);
  syslog_missing_ = true;
  held_.push_back(std::move(datagram));
}

void AuditLog::SendHeldLocked() {
  if (!syslog_missing_) return;
  size_t sent = 0;
  while (sent < held_.size() && SendDatagram(syslog_fd_, syslog_socket_, held_[sent])) ++sent;
  syslog_missing_ = sent < held_.size();
  held_.clear();
}

}  // namespace hvq
