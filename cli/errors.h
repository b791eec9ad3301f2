// hvq's error lines: one line per failure, naming the file or identifier, the cause in words
// and the result code's name:
//   hvq: cannot store big.iso: larger than the storage limit of 100 MiB (ERR_STORAGE_FULL)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/abi/abi.h"

namespace hvq {

// The causes of a refusal because another process holds a stored object's file: a reader
// meets a writer (kBusy), a writer meets any other opener (kInUse).
inline constexpr char kBusy[] = "busy: another process is writing it";
inline constexpr char kInUse[] = "in use by another process";

// The name of a result code ("ERR_STORAGE_FULL"; "0x8000abcd" for one without a name).
std::string CodeName(tERROR code);

// The cause in words for a result code ("no such file or folder").
std::string DescribeCode(tERROR code);

// The cause in words for a Win32 error a native file reported (PROP_NATIVE_ERROR); empty
// for 0 and for errors that say no more than their result code.
std::string DescribeNativeError(tDWORD win32_error);

// The result code that stands for an errno value of hvq's own system calls.
tERROR CodeFromErrno(int err);

// "hvq: cannot VERB WHAT: CAUSE (CODE)", made safe to print (names inside may hold any
// bytes). WHAT may be empty ("hvq: cannot VERB: ...").
std::string ErrorLine(std::string_view verb, std::string_view what, std::string_view cause,
                      tERROR code);

// The exit status of hvq: 0 when everything succeeded, kExitNotFound when every failure
// was of something that is not there (a file, an identifier), kExitAlreadyStored when
// every failure was a file stored already (Kind::kAlreadyStored), kExitFailure for any other
// failure and kExitUsage for a command line that does not parse.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotFound = 3;
inline constexpr int kExitAlreadyStored = 4;

// The JSON object of a failure, for --json: {"error": the error line's text without
// "hvq: ", "verb", "what", "cause", "code": the result code's name, "number": its value}.
// A `what` that is not UTF-8 keeps its exact bytes in "what_hex" and "what_bytes" (PutName).
std::string ErrorJson(std::string_view verb, std::string_view what, std::string_view cause,
                      tERROR code);

// Writes error lines (with json, error objects, one a line) to standard error and remembers
// what failed.
class Reporter {
 public:
  void SetJson(bool json) { json_ = json; }
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  bool json() const { return json_; }
  bool quiet() const { return quiet_; }
  bool verbose() const { return verbose_; }

  // What a failure counts as for the exit status.
  enum class Kind { kOther, kAlreadyStored };
  void Fail(std::string_view verb, std::string_view what, std::string_view cause, tERROR code,
            Kind kind = Kind::kOther);
  // A line that names no result code ("hvq: interrupted"); with json an object
  // {"note": text}.
  void Note(std::string_view text);
  // What a command tells beside its output (a choice it made); left out with quiet.
  void Info(std::string_view text);
  bool failed() const { return failed_; }
  // How many failures were reported.
  size_t failures() const { return failures_; }
  void MarkFailed() { failed_ = true, other_ = true; }
  // The exit status for what was reported (see kExitNotFound).
  int ExitCode() const;

 private:
  bool json_ = false;
  bool quiet_ = false;
  bool verbose_ = false;
  bool failed_ = false;
  size_t failures_ = 0;
  size_t not_found_ = 0;       // failures with ERR_OBJECT_NOT_FOUND
  size_t already_stored_ = 0;  // failures with ERR_ALREADY_EXISTS
  bool other_ = false;         // a failure of no result code (MarkFailed)
};

// Set by SIGINT, SIGTERM and SIGHUP: work under way is stopped at its next progress tick
// and no further item is started.
bool Interrupted();
void InstallInterruptHandlers();

// Called when standard output turns out closed (a reader that stopped reading): work stops
// as on an interruption, and OutputClosed() says why.
void CloseOutput();
bool OutputClosed();

}  // namespace hvq
