// The crash loop. A child program stores, updates and restores through hvq's session and
// commands and is killed with SIGKILL at seeded random moments. After every kill a fresh
// session on the same store must list every store the child acknowledged, load and restore
// every listed object byte for byte (content and streams) to the source it was stored from,
// and every file under a restore target's name must be whole: a restore builds its file away
// from the name and gives it the name only when it is whole, so a kill leaves no partial
// target at all, only a temporary file beside the targets, which a later run removes. Then
// the child goes on in the same store, so what the killed runs left behind piles up.
//
// The same with two children at once on one store, each in a lane of its own (its own sources,
// log and restore targets) and each killed at a seeded moment of its own; the store is checked
// once both are dead.
//
// A longer soak, or another run: HV_CRASH_KILLS (default 24), HV_CRASH_PAIRS (default 12,
// rounds of the two children) and HV_CRASH_SEED (default 11), for instance
// HV_CRASH_KILLS=500 build/crash/crash_tests.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/ids.h"
#include "cli/session.h"
#include "kernel/text.h"
#include "tests/crash/crash_files.h"

namespace {

using hv::crash::FileImage;
using hv::crash::LogEntry;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// What the checks saw.
struct Tally {
  size_t listed = 0;           // objects listed by the last check
  size_t hidden = 0;           // object files the last check skipped (hidden or empty)
  size_t temporaries = 0;      // files beside the restore targets under no target's name
  size_t targets = 0;          // restore targets checked by the last check
  size_t restored = 0;         // restores of listed objects, all checks together
  size_t acknowledged = 0;     // stores the child acknowledged
  size_t restores_logged = 0;  // restores the child acknowledged
  size_t partial = 0;          // restore targets that are not whole (none may be)
};

class CrashLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hv-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    store_ = root_ + "/store";
    sources_ = root_ + "/sources";
    targets_ = root_ + "/targets";
    check_ = root_ + "/check";
    for (const std::string* sub : {&store_, &sources_, &targets_, &check_}) {
      ASSERT_EQ(::mkdir(sub->c_str(), 0755), 0) << *sub;
    }
    log_ = root_ + "/log";
    child_errors_ = root_ + "/child-stderr";
  }

  void TearDown() override {
    if (HasFailure()) {
      std::printf("crash loop files kept in %s\n", root_.c_str());
      return;
    }
    ::nftw(
        root_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  // A running child and the pipe on which it reports its progress.
  struct Child {
    pid_t pid = -1;
    int progress = -1;
  };

  // The sources of a lane start at this index (a lane's child stores only its own).
  static constexpr uint64_t kLaneSources = 500000;
  // The log of a lane's child.
  std::string LogOf(uint64_t lane) const {
    return lane == 0 ? log_ : log_ + "-" + std::to_string(lane);
  }

  // Starts the child of a lane at source index start; returns once it reported its session
  // open.
  Child StartChild(uint64_t seed, uint64_t start, uint64_t generation, uint64_t lane = 0) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const std::vector<std::string> args = {HV_CRASH_CHILD,
                                           store_,
                                           sources_,
                                           targets_,
                                           LogOf(lane),
                                           std::to_string(seed),
                                           std::to_string(start),
                                           std::to_string(generation),
                                           std::to_string(pipe_fds[1])};
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
      ::close(pipe_fds[0]);
      int out = ::open("/dev/null", O_WRONLY);
      int err = ::open(child_errors_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    child.progress = pipe_fds[0];
    if (child.pid < 0 || Await(child.progress, 1) != 1) {
      if (child.pid > 0) {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
      }
      ::close(child.progress);
      return {};
    }
    return child;
  }

  // Waits for up to n progress bytes; the number that came (fewer when the child ended or
  // went quiet for a minute).
  static uint64_t Await(int fd, uint64_t n) {
    uint64_t got = 0;
    for (; got < n; ++got) {
      struct pollfd p = {fd, POLLIN, 0};
      char byte = 0;
      if (::poll(&p, 1, 60000) != 1 || ::read(fd, &byte, 1) != 1) break;
    }
    return got;
  }

  // The source the next child of a lane starts with: the last one a child of the lane made,
  // whose store may have been cut short and is tried again.
  uint64_t NextSource(uint64_t lane = 0) {
    uint64_t next = lane * kLaneSources;
    for (const std::string& name : Entries(sources_)) {
      uint64_t index = 0;
      if (hv::crash::ParseSourcePath(sources_, sources_ + "/" + name, &index) && index > next &&
          index / kLaneSources == lane)
        next = index;
    }
    return next;
  }

  // Lets a seeded number of the child's operations (stores, updates, restores) finish, then
  // kills it at a seeded moment (fraction, 0 to 1) of the next one, timed by how long its
  // operations took so far (*seconds_per_op, updated). Returns how the child ended.
  static int KillDuring(const Child& child, uint64_t ops, double fraction, double* seconds_per_op) {
    const auto begin = std::chrono::steady_clock::now();
    const uint64_t done = Await(child.progress, ops);
    if (done > 0) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
      *seconds_per_op = 0.7 * *seconds_per_op + 0.3 * took.count() / static_cast<double>(done);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(*seconds_per_op * 1.2 * fraction));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.progress);
    return status;
  }

  // A fresh session on the store after a kill (or the kills of two children): every acknowledged
  // store is listed, every listed object loads and restores to its source, every restore
  // target is whole.
  void CheckStore(uint64_t seed, Tally* tally) {
    std::map<uint64_t, uint64_t> acknowledged;  // identifier -> source index
    std::vector<std::string> restore_targets;
    for (uint64_t lane = 0; lane < 2; ++lane) {
      for (const LogEntry& e : hv::crash::ReadLog(LogOf(lane))) {
        if (e.kind == 'S') {
          acknowledged[e.id] = e.index;
        } else {
          restore_targets.push_back(e.target);
        }
      }
    }
    tally->acknowledged = acknowledged.size();
    tally->restores_logged = restore_targets.size();

    hvq::Reporter reporter;
    hvq::GlobalOptions options;
    options.store = store_;
    std::unique_ptr<hvq::Session> session = hvq::Session::Open(options, reporter);
    ASSERT_NE(session, nullptr);
    std::vector<uint64_t> ids;
    ASSERT_EQ(session->ListIds(&ids), errOK);
    std::map<uint64_t, uint64_t> listed;  // identifier -> source index
    for (uint64_t id : ids) {
      hvq::StoredObject o;
      hvq::Reporter r;
      ASSERT_TRUE(hvq::ReadObject(*session, id, "read", r, &o))
          << "listed object " << hvq::FormatId(id) << " does not load";
      uint64_t index = 0;
      ASSERT_TRUE(hv::crash::ParseSourcePath(sources_, o.name, &index)) << o.name;
      listed[id] = index;
      const std::string target = check_ + "/" + hvq::FormatId(id);
      const std::u16string wide = hv::kernel::Widen(target);
      ASSERT_EQ(session->storage().RestoreObject(id, wide.c_str(), 0), errOK) << hvq::FormatId(id);
      FileImage restored;
      ASSERT_TRUE(hv::crash::ReadImage(target, &restored)) << target;
      EXPECT_TRUE(restored == hv::crash::MakeSource(seed, index))
          << "object " << hvq::FormatId(id) << " does not restore to source " << index;
      ::unlink(target.c_str());
      ++tally->restored;
    }
    session.reset();
    tally->listed = listed.size();
    for (const auto& [id, index] : acknowledged) {
      auto it = listed.find(id);
      EXPECT_TRUE(it != listed.end()) << "the acknowledged store of source " << index << " as "
                                      << hvq::FormatId(id) << " is not listed";
      if (it != listed.end()) {
        EXPECT_EQ(it->second, index);
      }
    }
    tally->hidden = 0;
    for (const std::string& name : Entries(store_))
      if (name.size() == 20 && name.substr(16) == ".zrq") ++tally->hidden;
    tally->hidden -= std::min(tally->hidden, ids.size());

    // A file under a restore target's name is a whole restore of the object it names.
    std::set<std::string> acknowledged_targets;
    for (const std::string& target : restore_targets)
      acknowledged_targets.insert(target.substr(target.rfind('/') + 1));
    tally->targets = 0;
    tally->partial = 0;
    tally->temporaries = 0;
    for (const std::string& name : Entries(targets_)) {
      if (name.size() < 18 || (name.rfind("r-", 0) != 0 && name.rfind("o-", 0) != 0)) {
        ++tally->temporaries;  // a restore killed midway may leave its temporary file
        continue;
      }
      const uint64_t id = std::strtoull(name.substr(name.size() - 16).c_str(), nullptr, 16);
      auto it = listed.find(id);
      ASSERT_TRUE(it != listed.end()) << name << " names no listed object";
      FileImage got;
      ASSERT_TRUE(hv::crash::ReadImage(targets_ + "/" + name, &got)) << name;
      if (got == hv::crash::MakeSource(seed, it->second)) {
        ++tally->targets;
        continue;
      }
      ADD_FAILURE() << (acknowledged_targets.count(name) != 0 ? "the acknowledged " : "the ")
                    << "restore target " << name << " is not a whole restore of source "
                    << it->second << " (" << got.content.size() << " bytes)";
      ++tally->partial;
    }
    for (const std::string& target : restore_targets) {
      struct stat st;
      EXPECT_EQ(::stat(target.c_str(), &st), 0)
          << "the acknowledged restore to " << target << " is gone";
    }
  }

  std::string root_, store_, sources_, targets_, check_, log_, child_errors_;
};

TEST_F(CrashLoopTest, KilledStoresAndRestoresLeaveOnlyWholeObjects) {
  const uint64_t seed = EnvNumber("HV_CRASH_SEED", 11);
  const uint64_t kills = EnvNumber("HV_CRASH_KILLS", 24);
  std::mt19937_64 rng(seed);
  Tally tally;
  double seconds_per_op = 0.005;  // a first guess, then what the child shows
  for (uint64_t kill = 0; kill < kills; ++kill) {
    const Child child = StartChild(seed, NextSource(), kill);
    ASSERT_GT(child.pid, 0) << "the child did not start: " << Tail(child_errors_);
    const uint64_t ops = rng() % 4;
    const double fraction = static_cast<double>(rng() % 1000) / 1000.0;
    const int status = KillDuring(child, ops, fraction, &seconds_per_op);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended by itself (status " << status << "): " << Tail(child_errors_);
    CheckStore(seed, &tally);
    if (HasFatalFailure()) return;
    if (HasFailure()) break;
  }
  std::printf("crash loop: seed %" PRIu64 ", %" PRIu64
              " kills; %zu stores and %zu restores acknowledged; "
              "%zu restores of listed objects checked; at the end %zu objects listed, %zu object "
              "files skipped "
              "(hidden or empty), %zu restore targets whole, %zu partial ones, "
              "%zu temporary files beside them\n",
              seed, kills, tally.acknowledged, tally.restores_logged, tally.restored, tally.listed,
              tally.hidden, tally.targets, tally.partial, tally.temporaries);
  EXPECT_GT(tally.acknowledged, 0u) << "the child never got a store done";
}

TEST_F(CrashLoopTest, TwoChildrenOnOneStoreKilledIndependentlyLeaveOnlyWholeObjects) {
  const uint64_t seed = EnvNumber("HV_CRASH_SEED", 11);
  const uint64_t rounds = EnvNumber("HV_CRASH_PAIRS", 12);
  std::mt19937_64 rng(seed * 7 + 1);
  Tally tally;
  double seconds_per_op[2] = {0.005, 0.005};
  for (uint64_t round = 0; round < rounds; ++round) {
    Child children[2];
    for (uint64_t lane = 0; lane < 2; ++lane) {
      children[lane] = StartChild(seed, NextSource(lane), 2 * round + lane, lane);
      ASSERT_GT(children[lane].pid, 0) << "a child did not start: " << Tail(child_errors_);
    }
    // Each is killed on a thread of its own, after its own seeded number of operations.
    int status[2] = {0, 0};
    std::thread killers[2];
    for (uint64_t lane = 0; lane < 2; ++lane) {
      const uint64_t ops = rng() % 4;
      const double fraction = static_cast<double>(rng() % 1000) / 1000.0;
      killers[lane] = std::thread([&, lane, ops, fraction] {
        status[lane] = KillDuring(children[lane], ops, fraction, &seconds_per_op[lane]);
      });
    }
    for (std::thread& t : killers) t.join();
    for (int s : status) {
      ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL)
          << "a child ended by itself (status " << s << "): " << Tail(child_errors_);
    }
    CheckStore(seed, &tally);
    if (HasFatalFailure()) return;
    if (HasFailure()) break;
  }
  std::printf("two children: seed %" PRIu64 ", %" PRIu64
              " rounds; %zu stores and %zu restores acknowledged; %zu restores of listed objects "
              "checked; at the end %zu objects listed, %zu object files skipped\n",
              seed, rounds, tally.acknowledged, tally.restores_logged, tally.restored, tally.listed,
              tally.hidden);
  EXPECT_GT(tally.acknowledged, 0u) << "the children never got a store done";
}

}  // namespace
