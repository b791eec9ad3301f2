// The power-cut tests. Each of hvq's operations runs in a child process on a store on a
// small loop-mounted ext4 image, and the child cuts the power of that file system (the
// shutdown ioctl, which drops everything not yet durable) just before or just after the k-th
// flush (fsync, fdatasync, syncfs) it makes, for k = 1, 2, ... until the operation ends
// without reaching k; the operation goes on against the dead file system. Large operations
// are also cut at seeded random moments. After every cut the file system is mounted again
// and a fresh session checks, from what the child printed before it ended:
//   - what the operation reported as done is there whole (content, streams, attributes,
//     times, information record) and not undone: a moved original does not come back, a
//     deleted object does not return, a restore target holds the new file;
//   - nothing that existed before is lost: each source is there unchanged or stored whole
//     (or both); the stored object of a restore, update or delete that was not reported
//     done is still there whole;
//   - a replaced restore target holds the old file or the new one, never a mix, and no
//     partial file appears under a new target's name;
//   - the store lists and counts the same objects, each restores whole, hvq verify finds
//     each whole, and the files in its folder that it does not list are hidden ones
//     (unfinished; the recount makes one visible only when it is whole); after the next
//     run (a recount, and a store or restore cut short tried again: both must succeed, the
//     store clearing the hidden copy a cut one left) nothing is left that is neither listed
//     nor a hidden file the recount could not open; what the next run leaves (hidden files,
//     temporaries) is counted.
// The cuts made and the bad states found are printed per operation.
//
// They need root (loop mounts) and mkfs.ext4, and are skipped with a message otherwise.
// HV_POWER_CUT_TIMED (default 4) is the number of random cuts per large operation,
// HV_POWER_CUT_SEED (default 7) their seed; HV_POWER_CUT_KEEP=1 keeps the image and the
// last run's files. For instance HV_POWER_CUT_TIMED=200 build/default/power/power_tests.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/ids.h"
#include "cli/session.h"
#include "platform/paths.h"
#include "platform/win32.h"
#include "tests/support/client_fixture.h"
#include "tests/support/file_checks.h"
#include "tests/support/loop_mount.h"

namespace {

using hv::testing::BadStates;
using hv::testing::Content;
using hv::testing::Difference;
using hv::testing::Entries;
using hv::testing::FileFacts;
using hv::testing::LoopMount;
using hv::testing::SameData;
using hv::testing::SameFile;

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// The file helpers of the client fixture (through the platform, no kernel needed).
struct Files : hv::testing::ClientTest {
  using ClientTest::ReadFacts;
  using ClientTest::SetMeta;
  using ClientTest::WriteFile;
  using ClientTest::WriteStream;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

enum class Op { kStore, kMove, kRestoreNew, kRestoreOverwrite, kUpdate, kDelete };

struct OpCase {
  const char* name;
  Op op;
  size_t files;  // sources (stores); 1 for the others
  size_t bytes;  // of each source
  bool timed;    // cut at random moments, not at each flush
};

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

const OpCase kOps[] = {
    {"store", Op::kStore, 1, 5000, false},
    {"store --move", Op::kMove, 1, 5000, false},
    {"store --move of 20 files", Op::kMove, 20, 3000, false},
    {"restore --to NEW", Op::kRestoreNew, 1, 5000, false},
    {"restore --to EXISTING --overwrite", Op::kRestoreOverwrite, 1, 5000, false},
    {"update", Op::kUpdate, 1, 5000, false},
    {"delete", Op::kDelete, 1, 5000, false},
    {"store --move of a 32 MiB file, timed", Op::kMove, 1, 32 << 20, true},
    {"store --move of 300 files, timed", Op::kMove, 300, 4096, true},
    {"restore --overwrite of 32 MiB, timed", Op::kRestoreOverwrite, 1, 32 << 20, true},
};

constexpr const char* kStream = "notes";
constexpr const char* kReason = "power cut";  // what the child stores with
constexpr const char* kNewReason = "second reason";

// What the child did and printed.
struct Outcome {
  int status = -1;
  std::string out, err;
  uint64_t syncs = 0;
  bool cut = false;
  uint64_t micros = 0;
};

// What a fresh session sees of the store.
struct Survey {
  std::vector<uint64_t> ids;
  std::map<uint64_t, FileFacts> restored;  // listed objects that restored
  std::map<uint64_t, std::string> reasons;
};

class PowerCutTest : public ::testing::TestWithParam<OpCase> {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hv-power-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    host_ = pattern;
    const std::string why = mount_.Open(host_);
    if (!why.empty()) {
      std::printf("power-cut tests skipped: %s\n", why.c_str());
      GTEST_SKIP() << "power-cut tests skipped: " << why;
    }
  }

  void TearDown() override {
    mount_.Close();
    if (std::getenv("HV_POWER_CUT_KEEP") != nullptr) {
      std::printf("power-cut files kept in %s\n", host_.c_str());
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(host_, ec);
  }

  // Runs the child on the store of this run with the cut given.
  Outcome RunChild(const std::string& cut, const std::string& command,
                   const std::vector<std::string>& args) {
    Outcome o;
    const std::string out = host_ + "/out", err = host_ + "/err", status = host_ + "/status";
    std::vector<std::string> argv = {HV_POWER_CHILD, mount_.point(), cut, status, command, store_};
    argv.insert(argv.end(), args.begin(), args.end());
    ::unlink(status.c_str());
    pid_t pid = ::fork();
    if (pid == 0) {
      int o1 = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int o2 = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o1 < 0 || o2 < 0 || ::dup2(o1, 1) < 0 || ::dup2(o2, 2) < 0) ::_exit(126);
      std::vector<char*> v;
      for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
      v.push_back(nullptr);
      ::execv(v[0], v.data());
      ::_exit(127);
    }
    if (pid < 0) return o;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        o.err = "the child did not end within two minutes\n";
        return o;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.out = ReadText(out);
    o.err = ReadText(err);
    std::istringstream st(ReadText(status));
    for (std::string key; st >> key;) {
      uint64_t value = 0;
      st >> value;
      if (key == "syncs") o.syncs = value;
      if (key == "cut") o.cut = value != 0;
      if (key == "micros") o.micros = value;
    }
    return o;
  }

  // A fresh folder for one run: the sources, and for the operations on a stored object
  // that object (stored by an uncut child) and an old target; all made durable.
  void Prepare(const OpCase& c) {
    dir_ = mount_.point() + "/run" + std::to_string(++run_);
    store_ = dir_ + "/store";
    target_ = dir_ + "/out/target.bin";
    for (const char* sub : {"", "/store", "/src", "/out", "/scratch"})
      std::filesystem::create_directories(dir_ + sub);
    sources_.clear();
    before_.clear();
    const uint64_t now = (static_cast<uint64_t>(::time(nullptr)) + 11644473600ull) * 10000000ull;
    for (size_t i = 0; i < c.files; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "/src/f-%04zu.bin", i);
      const std::string path = dir_ + name;
      Files::WriteFile(path, Content(c.bytes, static_cast<unsigned>(i + 1)));
      Files::WriteStream(path, kStream, "stream of file " + std::to_string(i));
      // Access time after the write time and recent: a read under relatime leaves it.
      Files::SetMeta(path, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_SYSTEM, now - 7200 * 10000000ull,
                     now - 60 * 10000000ull, now - 3600 * 10000000ull);
      sources_.push_back(path);
    }
    id_.clear();
    if (c.op != Op::kStore && c.op != Op::kMove) {
      Outcome o = RunChild("none", "store", {sources_[0]});
      ASSERT_EQ(o.status, 0) << o.err;
      ASSERT_GE(o.out.size(), 16u) << o.out;
      id_ = o.out.substr(0, 16);
    }
    if (c.op == Op::kRestoreOverwrite) {
      Files::WriteFile(target_, Content(c.bytes / 2 + 100, 1000));
      Files::WriteStream(target_, kStream, "the old target's stream");
      ASSERT_TRUE(Files::ReadFacts(target_, &old_target_));
    }
    ASSERT_TRUE(mount_.Sync());
    for (const std::string& s : sources_) {
      before_.emplace_back();
      ASSERT_TRUE(Files::ReadFacts(s, &before_.back())) << s;
    }
    out_before_ = Entries(dir_ + "/out");
  }

  Outcome Operate(const OpCase& c, const std::string& cut) {
    switch (c.op) {
      case Op::kStore: return RunChild(cut, "store", sources_);
      case Op::kMove: return RunChild(cut, "move", sources_);
      case Op::kRestoreNew: return RunChild(cut, "restore", {id_, target_});
      case Op::kRestoreOverwrite: return RunChild(cut, "overwrite", {id_, target_});
      case Op::kUpdate: return RunChild(cut, "update", {id_, kNewReason});
      case Op::kDelete: return RunChild(cut, "delete", {id_});
    }
    return Outcome();
  }

  // What a fresh session lists, counts and restores; problems on the way.
  bool Look(Survey* s, std::vector<std::string>* problems) {
    hvq::Reporter r;
    hvq::GlobalOptions options;
    options.store = store_;
    std::unique_ptr<hvq::Session> session = hvq::Session::Open(options, r);
    if (!session) {
      problems->push_back("a fresh session does not open");
      return false;
    }
    tDWORD count = 0;
    if (HV_FAILED(session->ListIds(&s->ids)) ||
        HV_FAILED(session->storage().GetCount(&count, hvq::cCOUNT_TOTAL))) {
      problems->push_back("a fresh session cannot list or count the store");
      return false;
    }
    if (count != s->ids.size()) {
      problems->push_back("the count " + std::to_string(count) + " differs from the " +
                          std::to_string(s->ids.size()) + " objects listed");
    }
    for (uint64_t id : s->ids) {
      const std::string to = dir_ + "/scratch/" + hvq::FormatId(id);
      std::filesystem::remove(to);
      tERROR e = session->storage().RestoreObject(id, hv::testing::U16(to).c_str(), 0);
      FileFacts f;
      if (HV_FAILED(e) || !Files::ReadFacts(to, &f)) {
        problems->push_back("a listed object does not restore: " + hv::testing::Err(e));
        continue;
      }
      s->restored[id] = f;
      hvq::StoredObject so;
      std::string cause;
      s->reasons[id] =
          HV_SUCCEEDED(hvq::ReadObjectQuietly(*session, id, &so, false, &cause)) && so.info
              ? so.info->reason
              : "<unreadable: " + cause + ">";
    }
    return true;
  }

  // The files of the store folder that are not listed objects, and those among them that
  // are not hidden (a hidden object file is an unfinished one the store skips).
  void Unlisted(const Survey& s, std::vector<std::string>* unlisted,
                std::vector<std::string>* visible) {
    const std::set<uint64_t> listed(s.ids.begin(), s.ids.end());
    for (const std::string& name : Entries(store_)) {
      const bool object_name = name.size() == 20 && name.substr(16) == ".zrq";
      if (object_name && listed.count(std::strtoull(name.substr(0, 16).c_str(), nullptr, 16)))
        continue;
      unlisted->push_back(name);
      FileFacts f;
      if (!Files::ReadFacts(store_ + "/" + name, &f) ||
          (f.attributes & FILE_ATTRIBUTE_HIDDEN) == 0) {
        visible->push_back(name);
      }
    }
  }

  // Whether a restored object is the whole of source i: data, attributes and times.
  bool Whole(const FileFacts& restored, size_t i) const {
    const FileFacts& want = before_[i];
    return SameData(restored, want) && restored.attributes == want.attributes &&
           restored.creation == want.creation && restored.last_write == want.last_write;
  }

  void Check(const OpCase& c, const Outcome& o, std::vector<std::string>* problems);

  LoopMount mount_;
  std::string host_, dir_, store_, target_, id_;
  std::vector<std::string> sources_;
  std::vector<FileFacts> before_;
  FileFacts old_target_;
  std::set<std::string> out_before_;
  int run_ = 0;
};

void PowerCutTest::Check(const OpCase& c, const Outcome& o, std::vector<std::string>* problems) {
  if (o.status != 0 && o.status != 1) {
    problems->push_back("the child ended with status " + std::to_string(o.status) + ": " +
                        o.err.substr(0, o.err.find('\n')));
    return;
  }
  if (!o.cut && o.status != 0) problems->push_back("failed without a cut: " + o.err);
  Survey s;
  if (!Look(&s, problems)) return;
  const std::set<uint64_t> listed(s.ids.begin(), s.ids.end());
  // Every listed object is whole: one of the sources, with the reason it was stored with
  // (or, for an update, the new one).
  std::map<size_t, uint64_t> stored_source;  // source index -> a listed object holding it
  for (const auto& [id, f] : s.restored) {
    size_t i = 0;
    while (i < before_.size() && !SameData(f, before_[i])) ++i;
    if (i == before_.size()) {
      problems->push_back("a listed object restores other bytes than were stored (" +
                          Difference(f, before_[0]) + ")");
    } else if (!Whole(f, i)) {
      problems->push_back("a listed object restores with other attributes or times");
    } else {
      stored_source[i] = id;
    }
    const std::string& reason = s.reasons[id];
    if (reason != kReason && !(c.op == Op::kUpdate && reason == kNewReason))
      problems->push_back("a listed object records the reason " + reason);
  }
  // hvq verify, in a process of its own, reads every listed object whole and checks it
  // against the digests recorded at its store.
  const Outcome verified = RunChild("none", "verify", {});
  if (verified.out.find("  damaged: ") != std::string::npos) {
    problems->push_back("hvq verify reports a listed object damaged");
  } else if (verified.status != 0) {
    problems->push_back("hvq verify fails: " + verified.err.substr(0, verified.err.find('\n')));
  }
  std::vector<std::string> unlisted, visible;
  Unlisted(s, &unlisted, &visible);
  if (!visible.empty()) {
    problems->push_back("the store folder holds " + std::to_string(visible.size()) +
                        " file(s) neither listed nor hidden, first " + visible[0]);
  }

  const std::vector<std::string> out = Lines(o.out);
  auto printed = [&](const std::string& line) {
    for (const std::string& l : out)
      if (l == line || l.rfind(line + "  ", 0) == 0) return true;
    return false;
  };
  switch (c.op) {
    case Op::kStore:
    case Op::kMove:
      for (size_t i = 0; i < sources_.size(); ++i) {
        const std::string& path = sources_[i];
        std::string id;  // the identifier printed for it
        for (const std::string& l : out)
          if (l.size() > 18 && l.substr(18) == path) id = l.substr(0, 16);
        const bool reported = !id.empty();
        const bool moved = c.op == Op::kMove && reported &&
                           o.err.find("cannot remove " + path + ":") == std::string::npos;
        FileFacts now;
        const bool there = Files::ReadFacts(path, &now);
        if (reported && listed.count(std::strtoull(id.c_str(), nullptr, 16)) == 0)
          problems->push_back("a store reported as done is not listed");
        if (moved && std::filesystem::exists(path))
          problems->push_back("the original of a reported move is back");
        if (there && !SameFile(now, before_[i])) problems->push_back("an original changed");
        if (!there && c.op == Op::kStore) problems->push_back("the original of a store is gone");
        if (!there && stored_source.count(i) == 0)
          problems->push_back("lost: the original is gone and no listed object holds it");
      }
      break;
    case Op::kRestoreNew:
    case Op::kRestoreOverwrite: {
      const bool reported = printed("restored " + id_);
      FileFacts now;
      const bool there = Files::ReadFacts(target_, &now);
      const bool is_new = there && SameData(now, before_[0]);
      if (reported && !is_new) problems->push_back("a reported restore is not there whole");
      if (c.op == Op::kRestoreNew && there && !is_new)
        problems->push_back("a partial file under the new target's name");
      if (c.op == Op::kRestoreOverwrite) {
        if (!there) {
          problems->push_back("the old target is lost");
        } else if (!is_new && !SameData(now, old_target_)) {
          problems->push_back("the target holds neither the old file nor the new one (" +
                              Difference(now, old_target_) + ")");
        }
      }
      if (stored_source.count(0) == 0) problems->push_back("the restore lost the stored object");
      break;
    }
    case Op::kUpdate: {
      const uint64_t id = std::strtoull(id_.c_str(), nullptr, 16);
      if (stored_source.count(0) == 0 || listed.size() != 1) {
        problems->push_back("the update lost the stored object");
      } else if (printed("updated " + id_) && s.reasons[id] != kNewReason) {
        problems->push_back("a reported update is undone");
      }
      break;
    }
    case Op::kDelete:
      if (printed("deleted " + id_) && !listed.empty())
        problems->push_back("a deleted object is back");
      if (!listed.empty() && stored_source.count(0) == 0)
        problems->push_back("a delete left the object broken");
      break;
  }
}

TEST_P(PowerCutTest, EveryCutLeavesASoundStore) {
  const OpCase& c = GetParam();
  BadStates bad;
  uint64_t cuts[3] = {0, 0, 0}, runs = 0;
  std::map<std::string, uint64_t> leftovers;  // what the next run left, by kind
  const auto start = std::chrono::steady_clock::now();
  // One run: prepare, run with the cut, mount again, check, and check again after the next
  // run of hvq on the store (a recount). Returns whether the cut fell inside the command.
  auto run = [&](const std::string& cut, uint64_t* micros) {
    Prepare(c);
    if (::testing::Test::HasFatalFailure()) return false;
    ++runs;
    const Outcome o = Operate(c, cut);
    if (micros != nullptr) *micros = o.micros;
    std::vector<std::string> problems;
    std::string why;
    if (!mount_.Remount(&why)) {
      ADD_FAILURE() << "cannot mount the image again: " << why;
      return false;
    }
    Check(c, o, &problems);
    // The next run: a recount makes what it can open visible; then nothing may be left in
    // the store folder that is neither listed nor hidden, and the listing still holds.
    RunChild("none", "recount", {});
    // A store cut short is tried again, as a user would: each source still there must be
    // stored, or be found stored already.
    if (c.op == Op::kStore || c.op == Op::kMove) {
      std::vector<std::string> left;
      for (const std::string& path : sources_)
        if (std::filesystem::exists(path)) left.push_back(path);
      const Outcome again = left.empty() ? Outcome() : RunChild("none", "store", left);
      // The copy a cut store left hidden is cleared by it: nothing may refuse it now.
      for (const std::string& line : Lines(again.err)) {
        if (line.find("already stored as") == std::string::npos)
          problems.push_back("a store tried again failed: " + line);
      }
    }
    // So is a restore: over the target with --overwrite, or to the new name where there is
    // no file yet. It must succeed and leave the target whole.
    const bool retry_new = c.op == Op::kRestoreNew && !std::filesystem::exists(target_);
    if (retry_new || c.op == Op::kRestoreOverwrite) {
      const Outcome again = RunChild("none", retry_new ? "restore" : "overwrite", {id_, target_});
      FileFacts now;
      if (again.status != 0) {
        problems.push_back("a restore tried again failed: " +
                           again.err.substr(0, again.err.find('\n')));
      } else if (!Files::ReadFacts(target_, &now) || !SameData(now, before_[0])) {
        problems.push_back("a restore tried again left the target not whole");
      }
    }
    Survey next;
    std::vector<std::string> next_problems;
    if (Look(&next, &next_problems)) {
      std::vector<std::string> unlisted, visible;
      Unlisted(next, &unlisted, &visible);
      for (const std::string& n : unlisted) {
        const bool hidden = std::find(visible.begin(), visible.end(), n) == visible.end();
        ++leftovers[hv::platform::IsTemporaryName(n) ? "a temporary in the store folder"
                    : hidden                         ? "a hidden object file"
                                                     : "another file in the store folder"];
      }
      if (!visible.empty())
        next_problems.push_back("the store folder holds a visible unlisted file");
      for (const std::string& n : Entries(dir_ + "/out")) {
        if (n != "target.bin" && out_before_.count(n) == 0)
          ++leftovers[hv::platform::IsTemporaryName(n) ? "a temporary beside the target"
                                                       : "another file beside the target"];
      }
    }
    for (const std::string& p : next_problems) problems.push_back("next run: " + p);
    for (const std::string& p : problems) {
      std::string point = cut + (o.cut ? "" : " (not reached)");
      if (!o.err.empty()) point += ", " + o.err.substr(0, o.err.find('\n'));
      bad.Add(point, p);
    }
    if (std::getenv("HV_POWER_CUT_KEEP") == nullptr) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      mount_.Sync();
    }
    return o.cut;
  };

  if (!c.timed) {
    int side = 0;
    for (const char* when : {"before:", "after:"}) {
      for (uint64_t k = 1; k < 1000; ++k) {
        if (!run(when + std::to_string(k), nullptr)) break;
        ++cuts[side];
      }
      if (::testing::Test::HasFatalFailure()) return;
      ++side;
    }
    // And once the command is done: everything it reported must be durable by then.
    if (run("end", nullptr)) ++cuts[2];
    EXPECT_GT(cuts[0], 0u) << "the operation made no flush";
    EXPECT_EQ(cuts[0], cuts[1]) << "cut before and after the same flushes";
  } else {
    const uint64_t seed = EnvNumber("HV_POWER_CUT_SEED", 7);
    const uint64_t tries = EnvNumber("HV_POWER_CUT_TIMED", 4);
    uint64_t length = 0;
    run("none", &length);
    std::mt19937_64 rng(seed * 1000003 + static_cast<uint64_t>(c.bytes) + c.files);
    for (uint64_t t = 0; t < tries && !::testing::Test::HasFatalFailure(); ++t) {
      const uint64_t at = rng() % (length + length / 5 + 1);
      if (run("at:" + std::to_string(at), nullptr)) ++cuts[0];
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (c.timed) {
    std::printf("power cut %-40s %3llu cuts at random moments of %llu runs, %zu bad states", c.name,
                static_cast<unsigned long long>(cuts[0]), static_cast<unsigned long long>(runs),
                bad.total());
  } else {
    std::printf(
        "power cut %-40s %3llu + %3llu + %llu cuts (before + after a flush + at the end), %zu bad "
        "states",
        c.name, static_cast<unsigned long long>(cuts[0]), static_cast<unsigned long long>(cuts[1]),
        static_cast<unsigned long long>(cuts[2]), bad.total());
  }
  std::string left;
  for (const auto& [kind, n] : leftovers) left += ", " + kind + " x" + std::to_string(n);
  std::printf(" (%.1f s)\n", seconds);
  if (!left.empty()) std::printf("  left after the next run: %s\n", left.c_str() + 2);
  std::fflush(stdout);
  bad.Report(c.name);
}

INSTANTIATE_TEST_SUITE_P(Operations, PowerCutTest, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<OpCase>& info) {
                           return hv::testing::TestName(info.param.name);
                         });

}  // namespace
