// End-to-end tests of the audit trail: the store's audit.jsonl after a run of operations and
// after concurrent hvq processes, hvq log, and the events sent to the system journal or,
// where none runs, to syslog.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using nlohmann::json;

class AuditTest : public HvqE2eTest {
 protected:
  // Every line of the store's log, parsed; a line that does not parse fails the test.
  std::vector<json> Log() {
    std::vector<json> events;
    std::ifstream in(store() + "/audit.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "a torn or broken line: " << line;
      if (!j.is_discarded()) events.push_back(j);
    }
    return events;
  }
};

TEST_F(AuditTest, EveryOperationAppendsOneLineWithWhoWhatAndTheResult) {
  WriteFile(home() + "/a", "alpha");
  WriteFile(home() + "/b", "beta");
  std::vector<uint64_t> ids = Store({"a", "b"}, "Win.Test");
  ASSERT_EQ(ids.size(), 2u);
  const std::string a = IdText(ids[0]), b = IdText(ids[1]);
  EXPECT_EQ(Run({"update", a, "--reason", "checked"}).status, 0);
  EXPECT_EQ(Run({"restore", a, "--to", "a.back"}).status, 0);
  EXPECT_EQ(Run({"delete", b}).status, 0);
  EXPECT_EQ(Run({"store", "missing"}).status, kExitNotFound);
  EXPECT_EQ(Run({"list"}).status, 0);  // reads: not audited

  std::vector<json> log = Log();
  ASSERT_EQ(log.size(), 6u);
  const struct {
    const char* action;
    std::string id;
    const char* result;
    const char* reason;
  } want[] = {{"store", a, "ok", "Win.Test"},  {"store", b, "ok", "Win.Test"},
              {"update", a, "ok", "checked"},  {"restore", a, "ok", "checked"},
              {"delete", b, "ok", "Win.Test"}, {"store", "", "ERR_OBJECT_NOT_FOUND", ""}};
  for (size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i].dump());
    EXPECT_EQ(log[i]["action"], want[i].action);
    EXPECT_EQ(log[i]["result"], want[i].result);
    EXPECT_EQ(log[i]["reason"], want[i].reason);
    if (want[i].id.empty()) {
      EXPECT_TRUE(log[i]["id"].is_null());
    } else {
      EXPECT_EQ(log[i]["id"], want[i].id);
    }
    EXPECT_EQ(log[i]["uid"], ::geteuid());
    EXPECT_FALSE(log[i]["host"].get<std::string>().empty());
    EXPECT_EQ(log[i]["time"].get<std::string>().size(), 24u);  // 2026-12-24T21:44:56.123Z
  }
  EXPECT_EQ(log[0]["name"], home() + "/a");
  EXPECT_EQ(log[0]["sha256"], Sh("printf alpha | sha256sum").substr(0, 64));
  EXPECT_EQ(log[3]["target"], home() + "/a.back");
  EXPECT_TRUE(log[5].contains("cause"));

  // hvq log reads it back; --since leaves out what came before.
  RunResult text = Run({"log"});
  ASSERT_EQ(text.status, 0) << text.err;
  ASSERT_EQ(Lines(text.out).size(), 6u);
  EXPECT_NE(Lines(text.out)[2].find("  update  " + a + "  ok  "), std::string::npos) << text.out;
  EXPECT_EQ(Lines(Run({"log", "--json"}).out).size(), 6u);
  EXPECT_EQ(Run({"log", "--since", "2999-01-01"}).out, "");
  EXPECT_EQ(Lines(Run({"log", "--since", "1h"}).out).size(), 6u);
  EXPECT_EQ(Run({"log", "--since", "soon"}).status, 1);
  // The log belongs to the store: a read-only command on a missing store makes nothing.
  EXPECT_EQ(Run({"--store", "nowhere", "log"}).status, 1);
  EXPECT_FALSE(Exists(home() + "/nowhere"));
}

TEST_F(AuditTest, ConcurrentProcessesAppendWholeLines) {
  constexpr int kProcesses = 6, kFiles = 30;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<std::string> args = {"store", "-j", "2"};
    for (int f = 0; f < kFiles; ++f) {
      std::string name = "p" + std::to_string(p) + "-" + std::to_string(f);
      WriteFile(home() + "/" + name, name + std::string(200, 'x'));
      args.push_back(name);
    }
    pids.push_back(Start(args));
  }
  for (pid_t pid : pids) EXPECT_EQ(Finish(pid).status, 0);
  std::vector<json> log = Log();
  EXPECT_EQ(log.size(), static_cast<size_t>(kProcesses * kFiles));
  std::set<std::string> names;
  for (const json& e : log) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names.size(), static_cast<size_t>(kProcesses * kFiles)) << "one line per store";
}

// A datagram socket bound at path while the test runs, read all the while on a thread of
// its own (an hvq of another test may send to it too, and must never wait for it).
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::chmod(path_.c_str(), 0666);
    if (bound_) reader_ = std::thread([this] { Read(); });
  }
  ~Listener() {
    if (bound_) ::unlink(path_.c_str());
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // What arrived since the last call, each datagram followed by a line end: once it holds
  // `until`, or after a few seconds (a loaded machine may be slow to run the reader).
  std::string Received(const std::string& until) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (got_.find(until) != std::string::npos) break;
      }
      ::usleep(50 * 1000);
    }
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(got_, std::string());
  }

 private:
  void Read() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      std::lock_guard<std::mutex> g(mu_);
      if (n > 0) got_.append(buf, static_cast<size_t>(n)).push_back('\n');
    }
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::string got_;
};

TEST_F(AuditTest, EventsGoToTheJournalWithFieldsOrElseToSyslog) {
  // Only where the test can stand in for the system's own without touching a real one.
  WriteFile(home() + "/f", "f");
  const char* journal = "/run/systemd/journal/socket";
  if (::geteuid() != 0 || Exists(journal) || Exists("/dev/log"))
    GTEST_SKIP() << "needs root and a machine with no journal and no syslog running";
  WriteFile(home() + "/g", "g");
  {
    Listener syslog("/dev/log");
    ASSERT_TRUE(syslog.bound());
    ASSERT_EQ(Run({"store", "--reason", "Eicar", "g"}).status, 0);
    std::string got = syslog.Received(home() + "/g: ok");
    EXPECT_NE(got.find("]: hvq store "), std::string::npos) << got;
    EXPECT_NE(got.find(home() + "/g: ok"), std::string::npos) << got;
    WriteFile(home() + "/h", "h");
    ASSERT_EQ(Run({"--no-syslog", "store", "h"}).status, 0);
    // Nothing of h arrives (the wait runs out): the store of g above shows the way works.
    EXPECT_EQ(syslog.Received(home() + "/h").find(home() + "/h"), std::string::npos)
        << "--no-syslog sends nothing";
  }
  // The folders it makes are removed again; those that were there stay.
  const bool made_run = ::mkdir("/run/systemd", 0755) == 0;
  const bool made_journal = ::mkdir("/run/systemd/journal", 0755) == 0;
  std::string got;
  std::vector<uint64_t> ids;
  {
    Listener native(journal);
    ASSERT_TRUE(native.bound());
    ids = Store({"f"}, "Eicar");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(Run({"delete", IdText(ids[0])}).status, 0);
    got = native.Received("HVQ_ACTION=delete");
  }
  if (made_journal) ::rmdir("/run/systemd/journal");
  if (made_run) ::rmdir("/run/systemd");
  for (const std::string& field : std::vector<std::string>{
           "HVQ_ACTION=delete", "HVQ_ID=" + IdText(ids[0]), "HVQ_REASON=Eicar", "HVQ_RESULT=ok",
           "SYSLOG_IDENTIFIER=hvq", "HVQ_NAME=" + home() + "/f"}) {
    EXPECT_NE(got.find(field + "\n"), std::string::npos) << field << " in " << got;
  }
}

}  // namespace
}  // namespace hvq::testing
