// Several hvq processes on one store, as on a server where a scanner's hook, a timer's prune
// and people run it at once: an object file another process holds is waited for a moment and
// then reported honestly (busy, in use, being stored), concurrent updates never tear a
// container, and a seeded mix of every command in several processes leaves every object
// whole and every acknowledged store listed.
//
// Longer soaks: HV_UPDATE_LOOP_SECONDS (default 3) for the four update loops,
// HV_PROCESS_MODEL_SECONDS (default 15), HV_PROCESS_MODEL_WORKERS (default 7) and
// HV_PROCESS_MODEL_SEED (default 18) for the model test.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// A lock on an object file as another hvq holds it while it reads (shared) or writes
// (exclusive) the object.
class Holder {
 public:
  Holder(const std::string& path, bool writer) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock fl {};
    fl.l_type = writer ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }
  ~Holder() { Release(); }
  bool held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

class HvqProcessesTest : public HvqTest {
 protected:
  std::string ObjectFile(const std::string& id) { return store() + "/" + id + ".zrq"; }
  std::string Line(const std::string& verb, const std::string& what, const std::string& cause,
                   const std::string& code) {
    return "hvq: cannot " + verb + " " + what + ": " + cause + " (" + code + ")\n";
  }
};

constexpr char kBusy[] = "busy: another process is writing it";
constexpr char kInUse[] = "in use by another process";

TEST_F(HvqProcessesTest, AnObjectAnotherProcessHoldsIsWaitedForThenReportedAsItIs) {
  const std::string content = Content(5000, 7);
  WriteFile(home() + "/doc", content);
  RunResult stored = Run({"store", "doc"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  const std::string id = stored.out.substr(0, 16);
  const std::string file = ObjectFile(id);
  const std::string in_use_delete =
      Line("delete", id, std::string(kInUse) + " (hvq delete --force removes it all the same)",
           "ERR_ACCESS_DENIED");
  {
    SCOPED_TRACE("held by a writer");
    Holder writer(file, true);
    ASSERT_TRUE(writer.held());
    RunResult show = Run({"show", id});
    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.err, Line("show", id, kBusy, "ERR_ACCESS_DENIED"));
    RunResult exported = Run({"export", id, "-o", "out"});
    EXPECT_EQ(exported.status, 1);
    EXPECT_EQ(exported.err, Line("export", id, kBusy, "ERR_ACCESS_DENIED"));
    RunResult verified = Run({"verify", id});
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.out,
              id + "  not checked: " + kBusy +
                  "\nverified 1 object: 0 ok, 0 damaged, 0 without a checksum, 1 busy\n");
    RunResult listed = Run({"list"});
    EXPECT_EQ(listed.status, 0) << "a busy object is skipped with a note, not a failure";
    EXPECT_EQ(listed.err, "hvq: skipped " + id + ": " + kBusy + "\n");
    RunResult update = Run({"update", id, "--reason", "now"});
    EXPECT_EQ(update.status, 1);
    EXPECT_EQ(update.err, Line("update", id, kInUse, "ERR_ACCESS_DENIED"));
    RunResult deleted = Run({"delete", id});
    EXPECT_EQ(deleted.status, 1);
    EXPECT_EQ(deleted.err, in_use_delete);
  }
  {
    SCOPED_TRACE("held by a reader");
    Holder reader(file, false);
    ASSERT_TRUE(reader.held());
    EXPECT_EQ(Run({"export", id}).out, content) << "readers share";
    RunResult update = Run({"update", id, "--reason", "now"});
    EXPECT_EQ(update.err, Line("update", id, kInUse, "ERR_ACCESS_DENIED"));
    EXPECT_EQ(Run({"delete", id}).err, in_use_delete);
  }
  {
    SCOPED_TRACE("a holder that goes within the wait");
    auto writer = std::make_unique<Holder>(file, true);
    ASSERT_TRUE(writer->held());
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      writer->Release();
    });
    RunResult update = Run({"update", id, "--reason", "later"});
    later.join();
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_TRUE(Contains(Run({"show", id}).out, "later"));
  }
  {
    SCOPED_TRACE("being stored by another process");
    // As a store leaves the file before it writes: empty, so the store does not list it.
    ASSERT_EQ(::truncate(file.c_str(), 0), 0);
    Holder storing(file, true);
    ASSERT_TRUE(storing.held());
    RunResult again = Run({"store", "doc"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, Line("store", "doc", id + " is being stored by another process",
                              "ERR_ALREADY_EXISTS"));
    EXPECT_EQ(Run({"delete", id}).err, in_use_delete) << "refused without --force";
    EXPECT_TRUE(Exists(file));
    RunResult forced = Run({"delete", "--force", id});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out, "deleted " + id + "\n");
    EXPECT_EQ(forced.err, "hvq: deleted " + id + " while another process held it\n");
    EXPECT_FALSE(Exists(file));
  }
  RunResult gone = Run({"delete", id});
  EXPECT_EQ(gone.status, 3) << "nothing failed but a missing object";
  EXPECT_EQ(gone.err,
            Line("delete", id, "no stored object has this identifier", "ERR_OBJECT_NOT_FOUND"));
  // With no writer left, what is in the way is an unfinished copy, and delete clears it.
  ASSERT_EQ(Run({"store", "doc"}).status, 0);
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  EXPECT_TRUE(Contains(Run({"store", "doc"}).err, "an unfinished copy " + id));
  EXPECT_EQ(Run({"delete", id}).status, 0);
}

TEST_F(HvqProcessesTest, FourUpdateLoopsOnOneObjectKeepItWhole) {
  const std::string content = Content(2500 * 1000, 3);
  WriteFile(home() + "/big", content);
  RunResult stored = Run({"store", "big"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  const std::string id = stored.out.substr(0, 16);
  const auto deadline = Clock::now() + std::chrono::seconds(EnvNumber("HV_UPDATE_LOOP_SECONDS", 3));
  std::mutex mu;
  std::set<std::string> reasons;  // every reason an update acknowledged
  std::vector<std::string> unclean;
  std::atomic<int> refused{0};
  auto loop = [&](int who) {
    for (int i = 0; Clock::now() < deadline; ++i) {
      // Records of different sizes, so that two writers at once would leave a torn one.
      const std::string reason = "loop " + std::to_string(who) + " run " + std::to_string(i) + " " +
                                 std::string((who * 37 + i * 11) % 300, 'x');
      RunResult r = Run({"update", id, "--reason", reason});
      std::lock_guard<std::mutex> g(mu);
      if (r.status == 0 && r.out == "updated " + id + "\n") {
        reasons.insert(reason);
      } else if (r.status == 1 && r.err == Line("update", id, kInUse, "ERR_ACCESS_DENIED")) {
        ++refused;
      } else {
        unclean.push_back(std::to_string(r.status) + ": " + r.out + r.err);
      }
    }
  };
  std::vector<std::thread> loops;
  for (int who = 0; who < 4; ++who) loops.emplace_back(loop, who);
  for (std::thread& t : loops) t.join();
  for (const std::string& u : unclean) ADD_FAILURE() << "an update failed otherwise: " << u;
  EXPECT_FALSE(reasons.empty());
  RunResult show = Run({"show", id});
  ASSERT_EQ(show.status, 0) << show.err;
  bool acknowledged = false;
  for (const std::string& reason : reasons)
    acknowledged = acknowledged || Contains(show.out, reason);
  EXPECT_TRUE(acknowledged) << "the reason is one an update acknowledged:\n" << show.out;
  EXPECT_EQ(Run({"export", id}).out, content);
  RunResult restored = Run({"restore", id, "--to", "again"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(ReadFile(home() + "/again"), content);
  std::printf("%zu updates acknowledged, %d refused as in use\n", reasons.size(), refused.load());
}

// ---- The model: a seeded mix of commands in several processes ----

// One command a worker ran, and when.
struct Event {
  enum Kind { kStore, kDelete } kind;
  std::string id;
  Clock::time_point start, end;
};

class ProcessModelTest : public HvqProcessesTest {
 protected:
  // The source files: distinct contents, small ones (stored in batches) and large ones.
  void MakeSources(size_t n) {
    ::mkdir((home() + "/src").c_str(), 0755);
    ::mkdir((home() + "/out").c_str(), 0755);
    for (size_t i = 0; i < n; ++i) {
      const size_t size = i % 4 == 3 ? 1500 * 1000 + i * 977 : 2000 + i * 7919;
      sources_.push_back(home() + "/src/f" + std::to_string(i));
      contents_.push_back(Content(size, static_cast<uint32_t>(100 + i)));
      WriteFile(sources_.back(), contents_.back());
    }
  }
  size_t SourceOf(const std::string& name) {
    for (size_t i = 0; i < sources_.size(); ++i)
      if (sources_[i] == name) return i;
    return sources_.size();
  }

  // Whether every error line of a run is one of the clean failures; the others are kept.
  void CheckFailures(const std::string& verb, const RunResult& r,
                     const std::vector<std::string>& clean) {
    for (const std::string& line : Lines(r.err)) {
      bool ok = false;
      for (const std::string& c : clean) ok = ok || Contains(line, c);
      if (!ok) {
        std::lock_guard<std::mutex> g(mu_);
        unclean_.push_back(verb + ": " + line);
      }
    }
  }

  void Worker(uint32_t seed, Clock::time_point deadline, int who) {
    std::mt19937 rng(seed);
    // Each worker restores and exports into a folder of its own: a restore sweeps the stale
    // temporaries of its target folder, and has been seen to take another run's export in
    // progress there now and then, a race of that sweep and not of the store.
    const std::string out = home() + "/out/w" + std::to_string(who) + "/t";
    ::mkdir((home() + "/out/w" + std::to_string(who)).c_str(), 0755);
    auto known_id = [&](std::string* id, size_t* source) {
      std::lock_guard<std::mutex> g(mu_);
      if (ids_.empty()) return false;
      auto it = ids_.begin();
      std::advance(it, rng() % ids_.size());
      *id = it->first;
      *source = it->second;
      return true;
    };
    const std::vector<std::string> gone = {"no stored object has this identifier"};
    // A restore that finds the object deleted after it read it says the file is not there.
    const std::vector<std::string> busy = {kBusy, gone[0],
                                           "no such file or folder (ERR_OBJECT_NOT_FOUND)"};
    const std::vector<std::string> in_use = {kInUse, gone[0]};
    for (int n = 0; Clock::now() < deadline; ++n) {
      const unsigned pick = rng() % 100;
      std::string id;
      size_t source = 0;
      const auto start = Clock::now();
      if (pick < 30 || !known_id(&id, &source)) {
        std::vector<std::string> args = {"store"};
        for (unsigned k = 1 + rng() % 3; k > 0; --k)
          args.push_back(sources_[rng() % sources_.size()]);
        RunResult r = Run(args);
        const auto end = Clock::now();
        CheckFailures("store", r, {"already stored as", "is being stored by another process"});
        std::lock_guard<std::mutex> g(mu_);
        for (const std::string& line : Lines(r.out)) {
          const std::string stored = line.substr(0, 16);
          // "ID  NAME", or "ID  NAME  (already quarantined as ID)" for a file stored before.
          std::string name = line.size() > 18 ? line.substr(18) : "";
          name = name.substr(0, name.find("  (already quarantined as "));
          const size_t s = SourceOf(name);
          if (s == sources_.size()) {
            unclean_.push_back("store printed " + line);
            continue;
          }
          ids_[stored] = s;
          events_.push_back({Event::kStore, stored, start, end});
        }
        ++ran_["store"];
      } else if (pick < 45) {
        RunResult r = Run({"update", id, "--reason", "by " + std::to_string(who)});
        CheckFailures("update", r, in_use);
        std::lock_guard<std::mutex> g(mu_);
        ++ran_[r.status == 0 ? "update" : "update refused"];
      } else if (pick < 55) {
        RunResult r = Run({"delete", id});
        const auto end = Clock::now();
        CheckFailures("delete", r, in_use);
        std::lock_guard<std::mutex> g(mu_);
        if (r.status == 0) events_.push_back({Event::kDelete, id, start, end});
        ++ran_[r.status == 0 ? "delete" : "delete refused"];
      } else if (pick < 75) {
        const bool restore = pick < 65;
        const std::string target = out + "-" + std::to_string(n);
        RunResult r =
            restore ? Run({"restore", id, "--to", target}) : Run({"export", id, "-o", target});
        CheckFailures(restore ? "restore" : "export", r, busy);
        if (r.status == 0 && ReadFile(target) != contents_[source]) {
          std::lock_guard<std::mutex> g(mu_);
          unclean_.push_back((restore ? "restore" : "export") + std::string(" of ") + id +
                             " is not the stored file");
        }
        ::unlink(target.c_str());
        std::lock_guard<std::mutex> g(mu_);
        ++ran_[restore ? "restore" : "export"];
      } else if (pick < 82) {
        RunResult r = Run({"show", id});
        CheckFailures("show", r, busy);
        std::lock_guard<std::mutex> g(mu_);
        ++ran_["show"];
      } else if (pick < 94) {
        RunResult r = Run({"list"});
        if (r.status != 0) {
          std::lock_guard<std::mutex> g(mu_);
          unclean_.push_back("list: " + r.err);
        }
        CheckFailures("list", r, {"hvq: skipped "});
        std::lock_guard<std::mutex> g(mu_);
        ++ran_["list"];
      } else {
        RunResult r = Run({"count", "--refresh"});
        CheckFailures("count", r, {});
        std::lock_guard<std::mutex> g(mu_);
        ++ran_["count"];
      }
    }
  }

  std::vector<std::string> sources_, contents_;
  std::mutex mu_;                      // guards what follows
  std::map<std::string, size_t> ids_;  // every identifier a store printed -> its source
  std::vector<Event> events_;          // acknowledged stores and deletes
  std::vector<std::string> unclean_;   // failures that are none of the clean ones
  std::map<std::string, size_t> ran_;  // commands run, by kind
};

TEST_F(ProcessModelTest, ASeededMixOfCommandsInSeveralProcessesKeepsEveryObjectWhole) {
  const uint64_t seconds = EnvNumber("HV_PROCESS_MODEL_SECONDS", 15);
  const uint64_t workers = EnvNumber("HV_PROCESS_MODEL_WORKERS", 7);
  const uint64_t seed = EnvNumber("HV_PROCESS_MODEL_SEED", 18);
  MakeSources(16);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (uint64_t w = 0; w < workers; ++w)
    threads.emplace_back([&, w] { Worker(static_cast<uint32_t>(seed * 7919 + w), deadline, w); });
  for (std::thread& t : threads) t.join();
  for (const std::string& u : unclean_) ADD_FAILURE() << u;

  RunResult list = Run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "") << "no process is left to hold an object";
  std::set<std::string> listed;
  for (const std::string& line : Lines(list.out)) listed.insert(line.substr(0, 16));
  EXPECT_EQ(Run({"count", "--refresh"}).out, std::to_string(listed.size()) + "\n");
  RunResult verified = Run({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_TRUE(Contains(verified.out, ": " + std::to_string(listed.size()) + " ok, 0 damaged"));

  // An acknowledged store with no delete that ended after it started must be listed; an
  // acknowledged delete with no store that ended after it started must not.
  std::map<std::string, std::vector<const Event*>> by_id;
  for (const Event& e : events_) by_id[e.id].push_back(&e);
  size_t must_be_listed = 0, must_be_gone = 0;
  for (const auto& [id, events] : by_id) {
    auto unchallenged = [&](Event::Kind kind) {
      for (const Event* e : events) {
        if (e->kind != kind) continue;
        bool challenged = false;
        for (const Event* o : events)
          challenged = challenged || (o->kind != kind && o->end >= e->start);
        if (!challenged) return true;
      }
      return false;
    };
    if (unchallenged(Event::kStore)) {
      ++must_be_listed;
      EXPECT_EQ(listed.count(id), 1u) << "the acknowledged store of " << id << " is not listed";
    } else if (unchallenged(Event::kDelete)) {
      ++must_be_gone;
      EXPECT_EQ(listed.count(id), 0u) << "the acknowledged delete of " << id << " is listed";
    }
  }
  // Every listed object is whole: it shows, exports and restores byte for byte.
  for (const std::string& id : listed) {
    ASSERT_EQ(ids_.count(id), 1u) << id << " was never printed by a store";
    const std::string& content = contents_[ids_[id]];
    EXPECT_EQ(Run({"show", id}).status, 0) << id;
    RunResult exported = Run({"export", id});
    EXPECT_TRUE(exported.status == 0 && exported.out == content) << id << exported.err;
    RunResult restored = Run({"restore", id, "--to", "out/final-" + id});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(ReadFile(home() + "/out/final-" + id) == content) << id;
  }
  std::string summary;
  for (const auto& [kind, n] : ran_) summary += " " + kind + " " + std::to_string(n) + ",";
  std::printf("%zu listed (%zu must be, %zu must be gone);%s\n", listed.size(), must_be_listed,
              must_be_gone, summary.c_str());
}

}  // namespace
}  // namespace hvq::testing
