/*
 * Launches the hvq binary in child processes inside a throwaway home folder and turns each run
 * into an exit status and two texts. Run is Start followed by Finish: Start forks a child that
 * writes to numbered files under .runs and records its pid, and Finish looks the pid up, waits,
 * then reads and deletes those files. RunOnTerminal gives the child a pseudo-terminal instead and
 * drains it before waiting. SetUp has to come first, since the output files and the default store
 * and configuration lie below the home it makes.
 */
#include "cli/tests/hvq_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hvq::testing {
namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Maps a wait status as a shell does: exit 3 gives 3, death by SIGKILL (9) gives 137.
int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// argv and envp for execve, kept alive by the vectors of strings.
struct Exec {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  // Call once, after args and env are complete: adding a string later could move the others and
  // leave these pointers dangling. Moving the whole Exec is fine, copying it is not.
  void Build() {
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

Exec MakeExec(const std::string& home, const std::vector<std::string>& args,
              const RunOptions& options) {
  Exec x;
  x.args.push_back(HVQ_BINARY);
  x.args.insert(x.args.end(), args.begin(), args.end());
  // The store in the home folder whoever runs the test (root's default is the machine's),
  // and no configuration file of the machine's.
  std::map<std::string, std::string> env = {{"HOME", home},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"LC_ALL", "C.UTF-8"},
                                            {"HVQ_STORE", home + "/.local/share/hvq/store"},
                                            {"HVQ_CONFIG", home + "/.hvq-test.conf"}};
  // Options come last, so a test's HVQ_CONFIG replaces the default. Nothing is inherited from the
  // test's own environment.
  for (const auto& [k, v] : options.env) env[k] = v;
  for (const auto& [k, v] : env) x.env.push_back(k + "=" + v);
  x.Build();
  return x;
}

// In the child: the working folder, the user, then the program.
[[noreturn]] void ExecChild(const std::string& cwd, bool as_nobody, Exec& x) {
  // The folder is entered before the user changes. Setup failures exit with 126 and a failed
  // execve with 127; _exit keeps the forked copy from running the test program's exit handlers.
  if (::chdir(cwd.c_str()) != 0) _exit(126);
  if (as_nobody && ::geteuid() == 0) {
    // Groups go first, because after setuid the process may no longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(126);
  }
  ::execve(x.argv[0], x.argv.data(), x.envp.data());
  _exit(127);
}

}  // namespace

// A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
// added and the word reopened: a'b becomes 'a'\''b'.
std::string Quote(const std::string& word) {
  std::string q = "'";
  for (char c : word) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string Content(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, as the lowest bits of such a generator repeat after a few steps. The
    // same seed gives the same bytes.
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[4];
  // Unsigned, so that byte 0xff prints as ff and is not sign-extended.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", c);
    out += buf;
  }
  return out;
}

// For example, 0x1234 with 2 bytes gives 3412. At most 8 bytes, since a shift by 64 is undefined.
std::string LittleEndianHex(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return Hex(s);
}

uint64_t IdOf(const std::string& line) {
  EXPECT_GE(line.size(), 16u) << line;
  return std::strtoull(line.substr(0, 16).c_str(), nullptr, 16);
}

std::string IdText(uint64_t id) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(id));
  return buf;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string HvqE2eTest::Metadata(const std::string& path) {
  std::string st = Sh("stat -c '%a %u %g %s %y %x' " + Quote(path));
  // The header line with the path is dropped, so the attributes of two files can be compared.
  std::string xattrs =
      Sh("getfattr --absolute-names -d -m - -e hex " + Quote(path) + " | grep -v '^# file'");
  return st + xattrs;
}

// Relative names resolve against the home folder. The checks here do not stop the test, so callers
// check the size before they index the result.
std::vector<uint64_t> HvqE2eTest::Store(const std::vector<std::string>& files,
                                        const std::string& reason) {
  std::vector<std::string> args = {"store"};
  if (!reason.empty()) args.insert(args.end(), {"--reason", reason});
  args.insert(args.end(), files.begin(), files.end());
  RunResult r = Run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint64_t> ids;
  for (const std::string& line : Lines(r.out)) ids.push_back(IdOf(line));
  EXPECT_EQ(ids.size(), files.size()) << r.out;
  return ids;
}

void HvqTest::SetUp() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/hvq-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  home_ = pattern;
  ::mkdir((home_ + "/.runs").c_str(), 0700);
  std::ofstream(home_ + "/.hvq-test.conf").flush();  // no settings
  ::chmod((home_ + "/.hvq-test.conf").c_str(), 0644);
}

void HvqTest::TearDown() {
  std::error_code ec;
  // Folders a test made unreadable or unwritable are opened up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           home_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so links are skipped to leave their targets alone. It runs before the
    // iterator advances, which is when the folder is opened.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(home_, ec);
}

RunResult HvqTest::Run(const std::vector<std::string>& args, const RunOptions& options) {
  return Finish(Start(args, options));
}

pid_t HvqTest::Start(const std::vector<std::string>& args, const RunOptions& options) {
  std::string tag;
  {
    std::lock_guard<std::mutex> g(runs_mu_);
    tag = home_ + "/.runs/" + std::to_string(++runs_);
  }
  std::string out_path = tag + ".out", err_path = tag + ".err";
  // Built before the fork: other threads may hold the allocator's lock at that moment, and the
  // child could then hang on an allocation.
  Exec x = MakeExec(home_, args, options);
  std::string cwd = options.cwd.empty() ? home_ : options.cwd;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the child changes user, so a run as nobody can write here without rights to
    // the folder.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ExecChild(cwd, options.as_nobody, x);
  }
  if (pid > 0) {
    std::lock_guard<std::mutex> g(runs_mu_);
    started_[pid] = tag;
  }
  return pid;
}

RunResult HvqTest::Finish(pid_t pid) {
  RunResult r;
  std::string tag;
  {
    // The lock ends before the wait, so other threads can start and finish runs meanwhile. A pid
    // that is unknown or already finished gives status -1.
    std::lock_guard<std::mutex> g(runs_mu_);
    auto it = started_.find(pid);
    if (it == started_.end()) return r;
    tag = it->second;
    started_.erase(it);
  }
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) != pid) return r;
  r.status = StatusOf(wstatus);
  r.out = Slurp(tag + ".out");
  r.err = Slurp(tag + ".err");
  ::unlink((tag + ".out").c_str());
  ::unlink((tag + ".err").c_str());
  return r;
}

RunResult HvqTest::RunOnTerminal(const std::vector<std::string>& args) {
  std::string out_path;
  {
    std::lock_guard<std::mutex> g(runs_mu_);
    out_path = home_ + "/.runs/" + std::to_string(++runs_) + ".out";
  }
  Exec x = MakeExec(home_, args, RunOptions());
  struct winsize ws {};
  ws.ws_col = 100;
  ws.ws_row = 30;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) _exit(126);
    ::dup2(out, 1);
    ExecChild(home_, false, x);
  }
  RunResult r;
  if (pid < 0) return r;
  char buf[65536];
  // Reads until the terminal closes and only then waits: a child that fills the terminal's buffer
  // would block and never exit.
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof(buf));
    if (n > 0) {
      r.err.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  ::close(master);
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, 0) == pid) r.status = StatusOf(wstatus);
  r.out = Slurp(out_path);
  return r;
}

// Runs in the test's own working folder, not the home, so paths should be absolute. If popen
// fails, status is left untouched.
std::string HvqTest::Sh(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int s = ::pclose(p);
  if (status != nullptr) *status = StatusOf(s);
  return out;
}

void HvqTest::WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // Closed before the check, so that a failed flush is noticed too.
  f.close();
  ASSERT_TRUE(f.good()) << path;
}

std::string HvqTest::ReadFile(const std::string& path) { return Slurp(path); }

bool HvqTest::Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Covers only what exists at the time of the call; links themselves change owner, not their
// targets.
void HvqTest::GiveHomeToNobody() {
  std::error_code ec;
  ::lchown(home_.c_str(), 65534, 65534);
  for (auto it = std::filesystem::recursive_directory_iterator(home_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), 65534, 65534);
  }
}

}  // namespace hvq::testing
