#include "cli/audit.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace hvq
