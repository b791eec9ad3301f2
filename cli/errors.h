// hvq's error lines: one line per failure, naming the file or identifier, the cause in words
// and the result code's name:
//   hvq: cannot store big.iso: larger than the storage limit of 100 MiB (ERR_STORAGE_FULL)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/abi/abi.h"

namespace hvq {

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

// Writes error lines to standard error and remembers that something failed.
class Reporter {
 public:
  void Fail(std::string_view verb, std::string_view what, std::string_view cause, tERROR code);
  // A line that names no result code ("hvq: interrupted").
  void Note(std::string_view text);
  bool failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }

 private:
  bool failed_ = false;
};

// Set by SIGINT, SIGTERM and SIGHUP: work under way is stopped at its next progress tick
// and no further item is started.
bool Interrupted();
void InstallInterruptHandlers();

}  // namespace hvq
