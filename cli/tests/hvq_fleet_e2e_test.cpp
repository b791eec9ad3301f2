// End-to-end tests of hvq push and the fleet commands that need no central store to answer:
// their settings, the lock that keeps two pushes of a store apart, and the push a command
// starts on its own when the central store cannot be reached. The work against a real S3
// gateway is tests/fleet/run's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

class HvqFleetTest : public HvqE2eTest {
 protected:
  // A [fleet] section whose endpoint nobody answers on (the discard port of the loopback).
  void Configure(const std::string& more = "") {
    const std::string conf = home() + "/.hvq-test.conf";
    WriteFile(conf,
              "[fleet]\nendpoint = \"http://127.0.0.1:9\"\nallow_http = true\n"
              "bucket = \"q\"\nhost = \"fs1\"\naccess_key = \"AK\"\nsecret_key = \"" +
                  std::string(kSecret) + "\"\n" + more);
    ::chmod(conf.c_str(), 0600);
  }
  static constexpr char kSecret[] = "s3cr3t-Never-Shown";
};

TEST_F(HvqFleetTest, WithoutACentralStoreOrWithAReadableSecretPushRefusesToRun) {
  WriteFile(home() + "/a.txt", "a");
  Store({"a.txt"});
  RunResult r = Run({"push"});
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_NE(r.err.find("no central store is configured"), std::string::npos) << r.err;
  r = Run({"fleet", "list"});
  EXPECT_EQ(r.status, kExitFailure);

  Configure();
  ::chmod((home() + "/.hvq-test.conf").c_str(), 0644);
  r = Run({"push"});
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_NE(r.err.find("chmod go-r"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
}

TEST_F(HvqFleetTest, ASecondPushOfTheStoreSaysThatOneRuns) {
  WriteFile(home() + "/a.txt", "a");
  Store({"a.txt"});
  Configure();
  // Another push holds the lock (an open file description lock, as hvq push takes it).
  ASSERT_EQ(::mkdir((store() + "/.hvq-push").c_str(), 0700), 0);
  int fd = ::open((store() + "/.hvq-push/lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  RunResult r = Run({"push", "--json"});
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_NE(r.err.find("another push of this store runs"), std::string::npos) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.err)["verb"], "push") << r.err;
  ::close(fd);
}

TEST_F(HvqFleetTest, AutoPushToAnUnreachableStoreNeitherFailsNorHoldsUpTheCommand) {
  Configure("auto_push = true\n");
  WriteFile(home() + "/a.txt", "a");
  RunResult r = Run({"store", "a.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kSecret), std::string::npos) << r.err;
  // The push it started runs on its own: its lock appears in the store.
  bool started = false;
  for (int i = 0; i < 100 && !started; ++i) {
    started = Exists(store() + "/.hvq-push/lock");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(started);
  EXPECT_NE(Run({"list"}).out.find("a.txt"), std::string::npos);  // stored all the same
}

}  // namespace
}  // namespace hvq::testing
