// Running the built hvq as a user would: a fresh temporary home per test (its default store
// below it), the program's exit status and what it wrote to standard output and error, and
// the same under a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace hvq::testing {

// hvq's exit statuses, as its manual gives them.
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotFound = 3;       // every failure: something not there
inline constexpr int kExitAlreadyStored = 4;  // every failure: a file stored already

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;  // standard output
  std::string err;  // standard error (the terminal's output under RunOnTerminal)
};

struct RunOptions {
  std::map<std::string, std::string> env;  // added to HOME, PATH and LC_ALL
  std::string cwd;                         // empty: the home folder
  bool as_nobody = false;                  // run as uid/gid 65534 (when this test runs as root)
};

class HvqTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs hvq with these arguments. Run, Start and Finish may be called from several threads.
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = RunOptions());
  // The same in two halves: Start gives the running program's process id, Finish waits for
  // it and collects what it wrote.
  pid_t Start(const std::vector<std::string>& args, const RunOptions& options = RunOptions());
  RunResult Finish(pid_t pid);
  // Runs hvq with standard error (and standard input) on a pseudo-terminal 100 columns
  // wide; standard output goes to a file.
  RunResult RunOnTerminal(const std::vector<std::string>& args);
  // Runs a shell command line (for stat, getfattr, setfattr); its standard output.
  std::string Sh(const std::string& command, int* status = nullptr);

  const std::string& home() const { return home_; }
  std::string store() const { return home_ + "/.local/share/hvq/store"; }
  // Writes a file (making it, mode 0644 before the umask).
  void WriteFile(const std::string& path, const std::string& content);
  std::string ReadFile(const std::string& path);
  bool Exists(const std::string& path);
  // Makes the home folder and everything in it belong to uid/gid 65534.
  void GiveHomeToNobody();

 private:
  std::string home_;
  std::mutex runs_mu_;  // guards runs_ and started_
  int runs_ = 0;
  std::map<pid_t, std::string> started_;  // process id -> the files its output goes to
};

// The fixture of the end-to-end tests: HvqTest with the metadata of a file and a store of
// several files in one run.
class HvqE2eTest : public HvqTest {
 protected:
  // The file's metadata as stat and getfattr print them: permission bits, owner, group,
  // size, last write and last access to the nanosecond, and every extended attribute
  // (named streams and user.DOSATTRIB among them) in hex.
  std::string Metadata(const std::string& path);
  // Stores files in one run; their identifiers, in order.
  std::vector<uint64_t> Store(const std::vector<std::string>& files,
                              const std::string& reason = "");
};

// A word quoted for the shell.
std::string Quote(const std::string& word);
// The lines of a text (without their newlines; a last line without one counts too).
std::vector<std::string> Lines(const std::string& text);
// n bytes that no two tests share by chance: a simple generator seeded per file.
std::string Content(size_t n, uint32_t seed);
// Bytes as lowercase hexadecimal digits, and v's low `bytes` bytes so, little-endian.
std::string Hex(const std::string& bytes);
std::string LittleEndianHex(uint64_t v, int bytes);
// The identifier at the start of a line that store printed, and an identifier as text.
uint64_t IdOf(const std::string& line);
std::string IdText(uint64_t id);
bool Contains(const std::string& text, const std::string& part);

}  // namespace hvq::testing
