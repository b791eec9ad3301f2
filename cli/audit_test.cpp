#include "cli/audit.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/errors.h"
#include "kernel/testing/kernel_test.h"

namespace hvq {
namespace {

using AuditLogTest = hv::testing::KernelTest;

// A datagram socket bound at path while it lives; Take reads what has arrived.
class Syslog {
 public:
  explicit Syslog(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~Syslog() {
    if (bound_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  // The names of the events received so far, in order (the text after "hvq store ").
  std::vector<std::string> Take() {
    std::vector<std::string> names;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) {
      std::string d(buf, static_cast<size_t>(n));
      size_t at = d.find("hvq store ");
      names.push_back(at == std::string::npos ? d : d.substr(at + 10, d.find(':', at) - at - 10));
    }
    return names;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

bool Exists(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0;
}

// Events sent while no syslog socket is there are held and sent once it appears (at the
// next Sync), in order; those still unsent when a Sync finds it missing are dropped, as a
// send to a missing socket drops them.
TEST_F(AuditLogTest, MessagesOfAMissingSyslogSocketAreHeldUntilItIsThere) {
  if (Exists("/run/systemd/journal/socket")) GTEST_SKIP() << "a journal takes the messages here";
  const std::string socket = tmp() + "/log";
  ASSERT_LT(socket.size(), sizeof(sockaddr_un{}.sun_path)) << socket;
  AuditLog log(tmp(), /*to_system=*/true, socket);
  std::string error;
  auto record = [&](const std::string& name) {
    AuditEvent e;
    e.action = "store";
    e.name = name;
    ASSERT_TRUE(log.Record(e, &error)) << error;
  };
  auto sync = [&] { ASSERT_TRUE(log.Sync(&error)) << error; };

  record("a");
  record("b");
  {
    Syslog syslog(socket);
    ASSERT_TRUE(syslog.bound());
    record("c");
    EXPECT_TRUE(syslog.Take().empty()) << "held until the next Sync";
    sync();
    EXPECT_EQ(syslog.Take(), (std::vector<std::string>{"a", "b", "c"}));
    record("d");
    EXPECT_EQ(syslog.Take(), std::vector<std::string>{"d"}) << "sent at once again";
  }
  record("e");
  sync();  // still missing: e is dropped
  Syslog again(socket);
  ASSERT_TRUE(again.bound());
  record("f");
  sync();
  EXPECT_EQ(again.Take(), std::vector<std::string>{"f"});
}

// The line is what nlohmann's dump() makes of the object it holds: parsing it and dumping it
// again gives the same bytes; the keys come in their order and the values are the event's.
TEST(AuditLineTest, IsTheCanonicalJsonOfTheEventWithEveryByteOfItsTexts) {
  AuditIdentity who{"ro\"ot", 1001, "fs\t1", "0.1.0"};
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  const struct {
    std::string name, target, sha256, cause;
    std::optional<uint64_t> id;
    tERROR result;
  } cases[] = {
      {"/srv/share/e.exe", "", "ab12", "", 0xf513902cf3ebb1c0ull, errOK},
      {every_byte, "/to/\"here\"\\", "", "", std::nullopt, errOK},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "", "", "it \"failed\"\n", 7, ERR_FAILED},
      {"bad\xff\xfe name", "t\xc3", "", "cause \x80", 1, ERR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    AuditEvent e;
    e.action = "store";
    e.id = c.id;
    e.name = c.name;
    e.target = c.target;
    e.sha256 = c.sha256;
    e.reason = "Win.Test \x01";
    e.result = c.result;
    e.cause = c.cause;
    const std::string line = AuditLine(e, who, 1766612696123);
    SCOPED_TRACE(line);
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(j.dump(), line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    const bool bad_name = c.name.find('\xff') != std::string::npos;
    std::vector<std::string> want = {"time", "action", "id", "name"};
    if (bad_name) want.push_back("name_bytes");
    if (!c.target.empty()) want.push_back("target");
    if (bad_name) want.push_back("target_bytes");
    for (const char* k : {"sha256", "reason", "user", "uid", "host", "version", "result"})
      want.push_back(k);
    if (HV_FAILED(c.result)) want.push_back("cause");
    if (bad_name) want.push_back("cause_bytes");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(j["time"], "2025-12-24T21:44:56.123Z");
    if (bad_name) {
      EXPECT_EQ(j["name_bytes"], Base64(c.name));
      EXPECT_EQ(j["name"], "bad\xef\xbf\xbd\xef\xbf\xbd name");
    } else {
      EXPECT_EQ(j["name"], c.name);
    }
    EXPECT_EQ(j["id"].is_null(), !c.id.has_value());
    EXPECT_EQ(j["sha256"].is_null(), c.sha256.empty());
    EXPECT_EQ(j["reason"], e.reason);
    EXPECT_EQ(j["user"], who.user);
    EXPECT_EQ(j["uid"], 1001);
    EXPECT_EQ(j["host"], who.host);
    EXPECT_EQ(j["result"], HV_SUCCEEDED(c.result) ? "ok" : CodeName(c.result));
  }
}

}  // namespace
}  // namespace hvq
