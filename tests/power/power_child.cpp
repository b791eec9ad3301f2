// The child of the power-cut tests: runs one hvq command through hvq's session and commands
// on a store on a loop-mounted file system, and cuts the power of that file system (the
// shutdown ioctl, without flushing its journal) at a chosen moment, after which the command
// carries on against a dead file system as it would after a real power failure.
//
//   hv_power_child MOUNT CUT STATUS COMMAND STORE ARGS...
//
// CUT is "none", "before:K" or "after:K" (just before or just after the K-th fsync,
// fdatasync or syncfs the command makes: the calls go through the platform's system-call
// table, which the child hooks), "at:MICROSECONDS" (that long after the command began), or
// "end" (once the command has returned: what it reported must all be durable by then).
// COMMAND and ARGS:
//   store FILE...           hvq store FILE...
//   move FILE...            hvq store --move FILE...
//   restore ID TO           hvq restore ID --to TO
//   overwrite ID TO         hvq restore ID --to TO --overwrite
//   update ID REASON        hvq update ID --reason REASON
//   delete ID               hvq delete ID
//   recount                 hvq count --refresh
//   verify                  hvq verify
// What the command prints goes to standard output and error as hvq prints it. At the end
// the child writes to STATUS (outside the cut file system) "syncs N", "cut 0|1" and
// "micros T" lines: the flushes it saw, whether it cut, and how long the command ran.
// Exit status: hvq's (0 everything succeeded, 1 something failed), 2 for a usage error or
// a session that cannot be opened.
#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/session.h"
#include "platform/syscalls.h"

namespace {

// The shutdown ioctl of ext4 and XFS (the same number on both), and its flag that drops
// what the journal has not written yet: a power cut.
constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
constexpr __u32 kShutdownNoLogFlush = 2;

int g_mount_fd = -1;
bool g_before = true;
bool g_at_end = false;
uint64_t g_cut_at = 0;  // the flush to cut at (0: none)
std::atomic<uint64_t> g_syncs{0};
std::atomic<bool> g_cut{false};
int (*g_fsync)(int) = nullptr;
int (*g_fdatasync)(int) = nullptr;
int (*g_syncfs)(int) = nullptr;

void Cut() {
  if (g_cut.exchange(true)) return;
  __u32 flag = kShutdownNoLogFlush;
  if (::ioctl(g_mount_fd, kShutdown, &flag) != 0) {
    std::fprintf(stderr, "power cut: the shutdown ioctl failed: %s\n", std::strerror(errno));
    std::_Exit(3);
  }
}

// One flush: the real call, with the cut just before or just after it when it is the one.
int Flush(int (*real)(int), int fd) {
  const bool cut_here = g_syncs.fetch_add(1) + 1 == g_cut_at;
  if (cut_here && g_before) Cut();
  int result = real(fd);
  const int saved = errno;
  if (cut_here && !g_before) Cut();
  errno = saved;
  return result;
}

bool ParseCut(const std::string& text, uint64_t* micros) {
  auto number = [&](size_t at, uint64_t* out) {
    char* end = nullptr;
    *out = std::strtoull(text.c_str() + at, &end, 10);
    return *end == '\0' && end != text.c_str() + at;
  };
  if (text == "none") return true;
  if (text == "end") {
    g_at_end = true;
    return true;
  }
  if (text.rfind("before:", 0) == 0) return number(7, &g_cut_at) && g_cut_at != 0;
  if (text.rfind("after:", 0) == 0) {
    g_before = false;
    return number(6, &g_cut_at) && g_cut_at != 0;
  }
  return text.rfind("at:", 0) == 0 && number(3, micros);
}

int Run(int argc, char** argv) {
  const std::string mount = argv[1], status = argv[3], command = argv[4];
  uint64_t at_micros = UINT64_MAX;
  if (!ParseCut(argv[2], &at_micros)) {
    std::fprintf(stderr, "power cut: bad CUT %s\n", argv[2]);
    return 2;
  }
  const std::vector<std::string> args(argv + 6, argv + argc);
  g_mount_fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_mount_fd < 0) {
    std::fprintf(stderr, "power cut: cannot open %s: %s\n", mount.c_str(), std::strerror(errno));
    return 2;
  }
  hv::platform::Syscalls& sys = hv::platform::syscalls();
  g_fsync = sys.fsync;
  g_fdatasync = sys.fdatasync;
  g_syncfs = sys.syncfs;
  sys.fsync = [](int fd) { return Flush(g_fsync, fd); };
  sys.fdatasync = [](int fd) { return Flush(g_fdatasync, fd); };
  sys.syncfs = [](int fd) { return Flush(g_syncfs, fd); };

  hvq::Reporter r;
  hvq::GlobalOptions options;
  options.store = argv[5];
  const auto start = std::chrono::steady_clock::now();
  if (at_micros != UINT64_MAX) {
    std::thread([start, at_micros] {
      std::this_thread::sleep_until(start + std::chrono::microseconds(at_micros));
      Cut();
    }).detach();
  }
  {
    std::unique_ptr<hvq::Session> s = hvq::Session::Open(options, r);
    if (!s) return 2;
    if (command == "store" || command == "move") {
      hvq::StoreArgs a;
      a.files = args;
      a.move = command == "move";
      a.reason = "power cut";
      hvq::RunStore(*s, a, r);
    } else if ((command == "restore" || command == "overwrite") && args.size() == 2) {
      hvq::RestoreArgs a;
      a.select.ids = {args[0]};
      a.to = args[1];
      a.overwrite = command == "overwrite";
      hvq::RunRestore(*s, a, r);
    } else if (command == "update" && args.size() == 2) {
      hvq::UpdateArgs a;
      a.select.ids = {args[0]};
      a.reason = args[1];
      hvq::RunUpdate(*s, a, r);
    } else if (command == "delete" && args.size() == 1) {
      hvq::DeleteArgs a;
      a.select.ids = {args[0]};
      hvq::RunDelete(*s, a, r);
    } else if (command == "verify" && args.empty()) {
      hvq::RunVerify(*s, hvq::VerifyArgs{}, r);
    } else if (command == "recount" && args.empty()) {
      hvq::CountArgs a;
      a.refresh = true;
      hvq::RunCount(*s, a, r);
    } else {
      std::fprintf(stderr, "power cut: bad COMMAND %s\n", command.c_str());
      return 2;
    }
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  std::fflush(stdout);
  if (g_at_end) Cut();
  // The status is written before the cut thread may still fire: a cut that comes after the
  // command ended is no cut of it.
  const bool cut = g_cut.exchange(true);
  FILE* out = std::fopen(status.c_str(), "w");
  if (out == nullptr) return 2;
  std::fprintf(out, "syncs %llu\ncut %d\nmicros %lld\n",
               static_cast<unsigned long long>(g_syncs.load()), cut ? 1 : 0,
               static_cast<long long>(micros));
  std::fclose(out);
  return r.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: hv_power_child MOUNT CUT STATUS COMMAND STORE ARGS...\n");
    return 2;
  }
  return Run(argc, argv);
}
