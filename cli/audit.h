// The store's audit trail: one JSON line per store, restore, delete, update and prune of
// an object, appended to "audit.jsonl" in the store folder and also sent to the system
// journal (structured fields HVQ_ACTION=, HVQ_ID=, ...) or, where no journal runs, to
// syslog(3).
//
// Each line is written by one write(2) to a file opened with O_APPEND, so lines of several
// hvq processes appending at once never mix, and the file is flushed to the disk (Sync) with
// the operation it records. The log belongs to the store: prune and delete never remove it.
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
  // syslog.
  AuditLog(std::string folder, bool to_system);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends the event (opening the log on first use). False with *error when the line could
  // not be written whole.
  bool Record(const AuditEvent& e, std::string* error);
  // Makes the lines appended so far durable (fdatasync); true when nothing is pending.
  bool Sync(std::string* error);

  static constexpr const char* kFileName = "audit.jsonl";

 private:
  void SendToSystem(const AuditEvent& e);

  std::string path_;
  bool to_system_;
  AuditIdentity who_;
  std::mutex mu_;
  int fd_ = -1;
  bool pending_ = false;
  int journal_ = -1;    // whether a journal takes messages: -1 not looked at yet
  int syslog_fd_ = -1;  // the socket syslog messages are sent from, once made
  pid_t pid_ = 0;       // this process's, for the syslog lines
};

}  // namespace hvq
