/*
 * Puts result codes, Win32 errors and errno values into words, and reports failures on standard
 * error as text or JSON. Reporter::Fail builds its line with ErrorLine or ErrorJson and counts the
 * failure; ExitCode later turns those counts into the exit status. Separately, two process-wide
 * flags carry the request to stop: signals and CloseOutput raise the interrupt flag, and running
 * work has to poll Interrupted() to notice it. Signals reach the flag only after
 * InstallInterruptHandlers has run.
 */
#include "cli/errors.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "cli/escape.h"
#include "cli/json_out.h"
#include "kernel/trace.h"
#include "platform/win32.h"

namespace hvq {
namespace {

// A signal handler stores to this, hence volatile sig_atomic_t. Nothing sets it back to 0, so an
// interruption is final.
volatile sig_atomic_t g_interrupted = 0;

// Only stores a flag, because stdio and memory allocation must not be used inside a signal
// handler.
void OnSignal(int) { g_interrupted = 1; }

}  // namespace

std::string CodeName(tERROR code) { return hv::kernel::ErrorName(code); }

std::string DescribeCode(tERROR code) {
  switch (code) {
    case ERR_OBJECT_NOT_FOUND: return "no such file or folder";
    case ERR_ACCESS_DENIED: return "permission denied";
    case ERR_ALREADY_EXISTS: return "it already exists";
    case ERR_STORAGE_FULL: return "no space left";
    case ERR_CORRUPTED: return "the container is damaged";
    case ERR_NOT_MATCHED: return "not an object of this store";
    case ERR_NOT_FOUND: return "a recorded value is missing";
    case ERR_END_OF_LIST: return "no such object";
    case ERR_INVALID_PARAMETER: return "invalid argument";
    case ERR_BAD_PROPERTY_VALUE: return "invalid name";
    case ERR_NOT_SUPPORTED: return "not supported";
    case ERR_NOT_IMPLEMENTED: return "not implemented by the module";
    case ERR_NOT_INITIALIZED: return "the store is not open";
    case ERR_OBJECT_REFUSED: return "refused: it is a quarantine container";
    case ERR_READ_FAILED: return "read error";
    case ERR_INCOMPATIBLE: return "written by another program";
    case ERR_MODULE_NOT_FOUND: return "the module cannot be loaded";
    case ERR_OUT_OF_RANGE: return "out of range";
    case ERR_BUFFER_TOO_SMALL: return "a value is too large";
    case ERR_NOT_READY: return "busy";
    default: return "failed";
  }
}

std::string DescribeNativeError(tDWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND: return "no such file";
    case ERROR_PATH_NOT_FOUND: return "no such folder";
    case ERROR_ACCESS_DENIED: return "permission denied";
    case ERROR_SHARING_VIOLATION: return "in use by another writer";
    case ERROR_WRITE_PROTECT: return "read-only file system";
    case ERROR_NOT_OWNER: return "not the owner";
    case ERROR_CANT_RESOLVE_FILENAME: return "is a symbolic link";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "it already exists";
    case ERROR_DISK_FULL: return "no space left on the device";
    case ERROR_INVALID_NAME: return "invalid name";
    case ERROR_FILENAME_EXCED_RANGE: return "name too long";
    case ERROR_DIRECTORY: return "is a directory";
    case ERROR_FILE_TOO_LARGE: return "file too large";
    case ERROR_FILE_SYSTEM_LIMITATION: return "a stream is too large for the stream store";
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE: return "input/output error";
    case ERROR_TOO_MANY_OPEN_FILES: return "too many open files";
    default: return std::string();
  }
}

// Several errno values share one code, so EROFS and EPERM can no longer be told apart afterwards.
// An unlisted value becomes ERR_FAILED, so an unknown error cannot pass for success.
tERROR CodeFromErrno(int err) {
  switch (err) {
    case 0: return errOK;
    case ENOENT: return ERR_OBJECT_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERR_ACCESS_DENIED;
    case EEXIST: return ERR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERR_STORAGE_FULL;
    case ENOTDIR:
    case EISDIR:
    case EINVAL: return ERR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERR_BAD_PROPERTY_VALUE;
    case EIO: return ERR_READ_FAILED;
    default: return ERR_FAILED;
  }
}

std::string ErrorLine(std::string_view verb, std::string_view what, std::string_view cause,
                      tERROR code) {
  std::string line = "hvq: cannot ";
  // The verb goes in unescaped, unlike what and cause, so callers must pass plain text.
  line.append(verb);
  if (!what.empty()) {
    line += ' ';
    line += SafeText(what);
  }
  line += ": ";
  line += SafeText(cause);
  line += " (" + CodeName(code) + ")";
  return line;
}

std::string ErrorJson(std::string_view verb, std::string_view what, std::string_view cause,
                      tERROR code) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::string line = ErrorLine(verb, what, cause, code);
  // The 5 is the length of the prefix that ErrorLine writes; the two must change together.
  j["error"] = line.substr(5);  // without "hvq: "
  j["verb"] = std::string(verb);
  PutName(j, "what", std::string(what));
  j["cause"] = std::string(cause);
  j["code"] = CodeName(code);
  // Unsigned, so a code with the bits 0x80000001 is written as 2147483649 and not as a negative
  // number.
  j["number"] = static_cast<uint32_t>(code);
  return DumpJsonLine(j);
}

void Reporter::Fail(std::string_view verb, std::string_view what, std::string_view cause,
                    tERROR code, Kind kind) {
  failed_ = true;
  ++failures_;
  // A failure enters at most one of these counters. ERR_OBJECT_NOT_FOUND outranks kind, and kind,
  // not the code, decides whether it counts as already stored.
  if (code == ERR_OBJECT_NOT_FOUND) {
    ++not_found_;
  } else if (kind == Kind::kAlreadyStored) {
    ++already_stored_;
  }
  std::string line =
      json_ ? ErrorJson(verb, what, cause, code) : ErrorLine(verb, what, cause, code);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Reporter::Note(std::string_view text) {
  std::string line;
  if (json_) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["note"] = std::string(text);
    line = DumpJsonLine(j);
  } else {
    line = "hvq: " + SafeText(text);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void Reporter::Info(std::string_view text) {
  if (!quiet_) Note(text);
}

int Reporter::ExitCode() const {
  if (!failed_) return 0;
  // A special status needs every failure to be of that one sort: three not found give 3, but two
  // not found and one already stored match neither total and give 1. MarkFailed sets other_, which
  // rules out both.
  if (!other_ && failures_ > 0 && not_found_ == failures_) return kExitNotFound;
  if (!other_ && failures_ > 0 && already_stored_ == failures_) return kExitAlreadyStored;
  return kExitFailure;
}

bool Interrupted() { return g_interrupted != 0; }

namespace {
volatile sig_atomic_t g_output_closed = 0;
}  // namespace

// Raises the interrupt flag too, so loops that poll only Interrupted() stop; OutputClosed() then
// tells this case from a signal.
void CloseOutput() {
  g_output_closed = 1;
  g_interrupted = 1;
}

bool OutputClosed() { return g_output_closed != 0; }

void InstallInterruptHandlers() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // The reset is per signal number: after a SIGINT, a first SIGTERM still only sets the flag.
  // SA_RESTART is left out, so a blocking read can return with EINTR.
  sa.sa_flags = SA_RESETHAND;  // a second signal ends the program at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // By default SIGPIPE would kill the process before the failed write could be reported; ignored,
  // the write fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error (see CloseOutput)
}

}  // namespace hvq
