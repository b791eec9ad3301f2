// hvq-clamav-event: the command clamd's VirusEvent runs for each detection. It quarantines
// the detected file with `hvq store --move`, its detection name as the reason.
//
//   VirusEvent /usr/bin/sudo -n /usr/lib/hvq/hvq-clamav-event /etc/hvq/clamav-event.conf
//
// It reads the file and the detection from the environment clamd sets
// (CLAM_VIRUSEVENT_FILENAME, CLAM_VIRUSEVENT_VIRUSNAME), never from a command line that a
// shell expanded. clamd runs as its own unprivileged user, so the hook gets the right to
// move files it does not own from one sudoers rule that allows this one command with this
// one configuration file (contrib/clamav/sudoers). Everything it is handed may be hostile,
// so before it runs hvq it checks:
//  - the configuration file is owned by root (or the user running the hook) and writable by
//    nobody else, since it says what the hook may move;
//  - the file name is absolute, has no "." or ".." components, and lies under one of the
//    configured scan roots;
//  - walked from the root one folder at a time without following links (O_NOFOLLOW), every
//    folder is a real folder and the last component a regular file, so a name whose folder
//    was replaced by a link after the scan is refused, not followed out of the share;
//  - the detection name is printable text.
// hvq then stores the file by that path, and hvq's --move removes it only if it is still the
// file that was stored. It runs with a clean environment, no standard input and a time
// bound (clamd waits for the hook). Each failure is one line on standard error and in the
// system log (facility daemon).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli/escape.h"
#include "cli/program_dir.h"

namespace {

constexpr const char* kDefaultConfig = "/etc/hvq/clamav-event.conf";

struct Config {
  std::vector<std::string> roots;  // canonical paths of the scan roots
  std::string hvq;                 // the hvq program
  std::string store;               // --store, when set
  std::string streams;             // --streams, when set
  int timeout = 60;                // seconds hvq may take
};

std::string g_what = "the detection";  // what the failure line names

[[noreturn]] void Fail(const std::string& why) {
  std::string line = "hvq-clamav-event: cannot quarantine " + g_what + ": " + why;
  std::fprintf(stderr, "%s\n", line.c_str());
  syslog(LOG_WARNING, "%s", line.c_str());
  std::exit(1);
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Reads "key = value" lines (# starts a comment): root (once per scan root), hvq, store,
// streams, timeout.
Config ReadConfig(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) Fail(path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Fail(path + " must be a file owned by root and writable by nobody else");
  }
  ::close(fd);
  Config c;
  c.hvq = hvq::ProgramDir() + "/hvq";
  std::ifstream in(path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) Fail(path + ":" + std::to_string(number) + ": not key = value");
    std::string key = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
    if (key == "root") {
      char real[PATH_MAX];
      if (::realpath(value.c_str(), real) == nullptr)
        Fail(path + ": scan root " + value + ": " + std::strerror(errno));
      c.roots.push_back(real);
    } else if (key == "hvq") {
      c.hvq = value;
    } else if (key == "store") {
      c.store = value;
    } else if (key == "streams") {
      c.streams = value;
    } else if (key == "timeout") {
      c.timeout = std::atoi(value.c_str());
      if (c.timeout <= 0) Fail(path + ": timeout must be a number of seconds");
    } else {
      Fail(path + ":" + std::to_string(number) + ": unknown setting " + key);
    }
  }
  if (c.roots.empty()) Fail(path + " names no scan root (root = FOLDER)");
  return c;
}

// The components of an absolute path, or false when it is not absolute or has an empty,
// "." or ".." component (a trailing slash included).
bool Components(const std::string& path, std::vector<std::string>* out) {
  if (path.empty() || path[0] != '/') return false;
  size_t at = 1;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    out->push_back(std::move(part));
    at = slash + 1;
  }
  return !out->empty();
}

// Checks that path lies under one of the roots and is a regular file reached through real
// folders only.
void CheckTarget(const Config& c, const std::string& path) {
  std::vector<std::string> parts;
  if (!Components(path, &parts)) Fail("the name is not a plain absolute path");
  for (const std::string& root : c.roots) {
    std::vector<std::string> root_parts;
    if (root != "/" && !Components(root, &root_parts)) continue;
    if (root_parts.size() >= parts.size() ||
        !std::equal(root_parts.begin(), root_parts.end(), parts.begin()))
      continue;
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("scan root " + root + ": " + std::strerror(errno));
    for (size_t i = root_parts.size(); i + 1 < parts.size(); ++i) {
      int next = ::openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        int err = errno;
        Fail(err == ENOTDIR || err == ELOOP
                 ? "its folder " + hvq::SafeText(parts[i]) + " is not a folder (a symbolic link?)"
                 : std::string(std::strerror(err)));
      }
      ::close(fd);
      fd = next;
    }
    struct stat st;
    if (::fstatat(fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      Fail(std::strerror(errno));
    ::close(fd);
    if (S_ISLNK(st.st_mode)) Fail("it is a symbolic link");
    if (!S_ISREG(st.st_mode)) Fail("it is not a regular file");
    return;
  }
  Fail("it is outside the scan roots");
}

// Runs hvq, its standard error to a pipe, within the time bound. Returns its exit status,
// or -1 when it had to be stopped; *said is what it wrote to standard error.
int RunHvq(const Config& c, const std::vector<std::string>& args, std::string* said) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) Fail(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = ::fork();
  if (pid < 0) Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(pipe_fds[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang_env[] = "LC_ALL=C.UTF-8";
    char* envp[] = {path_env, lang_env, nullptr};
    ::execve(c.hvq.c_str(), argv.data(), envp);
    std::fprintf(stderr, "cannot run %s: %s\n", c.hvq.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  bool stopped = false;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = now.tv_sec - start.tv_sec;
    if (!stopped && elapsed >= c.timeout) {
      ::kill(pid, SIGTERM);  // hvq stops at its next step and cleans up
      stopped = true;
    }
    if (stopped && elapsed >= c.timeout + 5) ::kill(pid, SIGKILL);
    struct pollfd p = {pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[512];
      ssize_t n = ::read(pipe_fds[0], buf, sizeof(buf));
      if (n > 0 && said->size() < 4096) said->append(buf, static_cast<size_t>(n));
    }
  }
  char buf[512];
  for (ssize_t n; said->size() < 4096 && (n = ::read(pipe_fds[0], buf, sizeof(buf))) > 0;)
    said->append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  if (stopped) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  openlog("hvq-clamav-event", LOG_PID, LOG_DAEMON);
  if (argc > 2) {
    std::fprintf(stderr, "usage: hvq-clamav-event [CONFIG]  (run by clamd's VirusEvent)\n");
    return 2;
  }
  const char* file = std::getenv("CLAM_VIRUSEVENT_FILENAME");
  const char* name = std::getenv("CLAM_VIRUSEVENT_VIRUSNAME");
  if (file == nullptr || name == nullptr || *file == '\0' || *name == '\0') {
    Fail("CLAM_VIRUSEVENT_FILENAME and CLAM_VIRUSEVENT_VIRUSNAME must be set (by clamd)");
  }
  const std::string path = file, reason = name;
  g_what = hvq::SafeText(path) + " (" + hvq::SafeText(reason) + ")";
  for (char ch : reason) {
    if (static_cast<unsigned char>(ch) < ' ' || ch == 0x7f) Fail("the detection name is not text");
  }
  Config c = ReadConfig(argc == 2 ? argv[1] : kDefaultConfig);
  CheckTarget(c, path);

  std::vector<std::string> args = {c.hvq};
  if (!c.store.empty()) args.insert(args.end(), {"--store", c.store});
  if (!c.streams.empty()) args.insert(args.end(), {"--streams", c.streams});
  args.insert(args.end(), {"store", "--move", "--reason", reason, "--", path});
  std::string said;
  int status = RunHvq(c, args, &said);
  if (status == 0) {
    syslog(LOG_NOTICE, "quarantined %s", g_what.c_str());
    return 0;
  }
  std::string first = said.substr(0, said.find('\n'));
  Fail(status < 0      ? "hvq took longer than " + std::to_string(c.timeout) + " s and was stopped"
       : first.empty() ? "hvq failed with status " + std::to_string(status)
                       : hvq::SafeText(first));
}
