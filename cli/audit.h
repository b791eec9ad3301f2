// The store's audit trail: one JSON line per store, restore, delete, update and prune of
// an object, appended to "audit.jsonl" in the store folder and also sent to the system
// journal (structured fields HVQ_ACTION=, HVQ_ID=, ...) or, where no journal runs, to
// syslog(3).
//
// Each line is written by one write(2) to a file opened with O_APPEND, so lines of several
// hvq processes appending at once never mix, and the file is flushed to the disk (Sync) with
// the operation it records. The log belongs to the store: prune and delete never remove it.
//
// Where neither a journal nor a syslog socket is there, a send to syslog fails. The first
// such failure holds its message, and the events after it are held without a send each,
// until the next Sync (or a few hundred of them): then they are sent in order, or dropped
// when the socket is still missing, as each would have been. A command of many events
// therefore asks for a missing socket about once per Sync, and a socket that appears
// meanwhile still gets every message from then on.
//
//   {"time":"2026-12-24T21:44:56.123Z","action":"store","id":"f513902cf3ebb1c0",
//    "name":"/srv/share/e.exe","sha256":"…","reason":"Win.Test","user":"root","uid":0,
//    "host":"fs1","version":"0.1.0","result":"ok"}
//
// "result" is "ok" or the result code's name; a failure adds "cause" in words. A name that
// is not UTF-8 is written with its bytes replaced and, beside it, "name_bytes": the bytes in
// base64, so nothing is lost.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/abi/abi.h"

namespace hvq {

struct AuditEvent {
  std::string action;          // store, restore, delete, update, prune
  std::optional<uint64_t> id;  // the object's identifier, when known
  std::string name;            // the original full name (bytes)
  std::string sha256;          // hex, empty when not known
  std::string reason;
  std::string target;  // a restore's target, when it is not the original name
  tERROR result = errOK;
  std::string cause;  // a failure's cause in words
};

// Who runs hvq, where: the same for every event of a run.
struct AuditIdentity {
  std::string user;
  uid_t uid = 0;
  std::string host;
  std::string version;
  static AuditIdentity OfThisProcess();
};

// The JSON line of an event (without its line end).
std::string AuditLine(const AuditEvent& e, const AuditIdentity& who, int64_t unix_ms);

// Standard base64 of bytes.
std::string Base64(std::string_view bytes);

class AuditLog {
 public:
  // The log of the store at folder; to_system also sends every event to the journal or
  // syslog (through the socket syslog_socket when no journal runs).
  AuditLog(std::string folder, bool to_system, std::string syslog_socket = "/dev/log");
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends the event (opening the log on first use). False with *error when the line could
  // not be written whole.
  bool Record(const AuditEvent& e, std::string* error);
  // Makes the lines appended so far durable (fdatasync); true when nothing is pending. Sends
  // the syslog messages held while its socket was missing (see above) first.
  bool Sync(std::string* error);

  static constexpr const char* kFileName = "audit.jsonl";

 private:
  void SendToSystem(const AuditEvent& e);
  // Sends the held syslog messages in order, or drops them when the socket is still
  // missing. mu_ held.
  void SendHeldLocked();

  // The most syslog messages held before they are tried again.
  static constexpr size_t kMostHeld = 256;

  std::string path_;
  bool to_system_;
  AuditIdentity who_;
  std::mutex mu_;
  int fd_ = -1;
  bool pending_ = false;
  int journal_ = -1;    // whether a journal takes messages: -1 not looked at yet
  int syslog_fd_ = -1;  // the socket syslog messages are sent from, once made
  pid_t pid_ = 0;       // this process's, for the syslog lines
  std::string syslog_socket_;
  bool syslog_missing_ = false;    // the last send found no socket: messages are held
  std::vector<std::string> held_;  // meanwhile, in order
};

}  // namespace hvq
