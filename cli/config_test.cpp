/*
 * Checks which configuration files are chosen, how their text becomes a Config, and what is
 * refused. Names, types and values are tested on text in memory through ParseConfig, the choice of
 * files through ConfigFiles, and the permission rules through LoadConfig on real files whose mode
 * is changed between loads. The environment is handed in as a function, so the variables of the
 * process running the tests play no part.
 */
#include "cli/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "kernel/testing/kernel_test.h"

namespace hvq {
namespace {

TEST(ConfigTest, ReadsEverySettingAndRefusesWhatItDoesNotKnow) {
  Config c;
  std::string error;
  ASSERT_TRUE(
      ParseConfig("store = \"/srv/q\"\nstreams = \"depot\"\nlimit = \"2G\"\n"
                  "[prune]\nolder_than = \"30d\"\nmax_total = \"10G\"\n"
                  "[audit]\nsyslog = false\n",
                  "a.conf", &c, &error))
      << error;
  EXPECT_EQ(c.store, "/srv/q");
  EXPECT_EQ(c.streams, "depot");
  // The suffix is binary: "2G" is 2 * 2^30 = 2147483648 bytes. The two prune settings below stay
  // the text that was written.
  EXPECT_EQ(c.limit, 2ull << 30);
  EXPECT_EQ(c.prune_older_than, "30d");
  EXPECT_EQ(c.prune_max_total, "10G");
  // An optional that was left unset does not equal false, so this also proves that the setting was
  // read.
  EXPECT_EQ(c.syslog, false);

  const struct {
    const char* text;
    const char* says;  // in the error
  } bad[] = {
      {"stor = \"/q\"\n", "a.conf:1: unknown setting stor"},
      {"store = 5\n", "a.conf:1: store must be a text"},
      {"streams = \"ntfs\"\n", "streams must be"},
      {"limit = \"lots\"\n", "limit must be a size"},
      {"limit = 0\n", "limit must be a size"},
      {"\n[prune]\nolder = \"1d\"\n", "a.conf:3: unknown setting prune.older"},
      {"[audit]\nsyslog = \"yes\"\n", "audit.syslog must be true or false"},
      {"store = \"/q\n", "a.conf:1"},  // not TOML
  };
  for (const auto& b : bad) {
    Config d;
    EXPECT_FALSE(ParseConfig(b.text, "a.conf", &d, &error)) << b.text;
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

TEST(ConfigTest, TheUsersFileFollowsTheMachinesAndHvqConfigReplacesBoth) {
  // vars is taken by value and outlives the ConfigFiles call, so the c_str() pointers handed out
  // stay valid while it runs. A variable not in the map reads as null, that is, unset.
  auto files = [](std::map<std::string, std::string> vars) {
    return ConfigFiles([&](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(files({{"HOME", "/home/u"}}), (V{"/etc/hvq/hvq.conf", "/home/u/.config/hvq/hvq.conf"}));
  EXPECT_EQ(files({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}}),
            (V{"/etc/hvq/hvq.conf", "/cfg/hvq/hvq.conf"}));
  EXPECT_EQ(files({{"HOME", "/home/u"}, {"HVQ_CONFIG", "/x.conf"}}), (V{"/x.conf"}));
}

class ConfigFileTest : public hv::testing::KernelTest {
 protected:
  // Loads the configuration file that $HVQ_CONFIG names, as this user.
  static bool LoadNamed(const std::string& file, Config* c, std::string* error) {
    // The effective user is also the one who creates the test's files, so what decides between
    // acceptance and refusal is the mode bits.
    return LoadConfig(
        [&](const char* name) -> const char* {
          return std::string(name) == "HVQ_CONFIG" ? file.c_str() : nullptr;
        },
        ::geteuid(), c, error);
  }
};

TEST_F(ConfigFileTest, AFileOthersCanChangeIsRefusedAndAMissingOneIsAnError) {
  const std::string file = tmp() + "/hvq.conf";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // it is loaded.
  std::ofstream(file) << "store = \"/srv/q\"\n";
  auto load = [&](Config* c, std::string* error) { return LoadNamed(file, c, error); };
  Config c;
  std::string error;
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(load(&c, &error)) << error;
  EXPECT_EQ(c.store, "/srv/q");
  ::chmod(file.c_str(), 0666);
  // 0666 adds write permission for group and others to the 0644 accepted above; being readable by
  // them is no fault in a file without a secret.
  EXPECT_FALSE(load(&c, &error));
  EXPECT_NE(error.find("someone other than you"), std::string::npos) << error;
  ::unlink(file.c_str());
  EXPECT_FALSE(load(&c, &error));  // named by $HVQ_CONFIG: it must be there
}

TEST_F(ConfigFileTest, TheFleetSectionIsReadAndASecretOthersCanReadIsRefusedUnsaid) {
  const std::string file = tmp() + "/hvq.conf";
  const std::string secret = "wJalrXUtnFEMI-K7MDENG";
  std::ofstream(file) << "[fleet]\nendpoint = \"http://127.0.0.1:7480\"\nbucket = \"q\"\n"
                         "prefix = \"p\"\nhost = \"fs1\"\naccess_key = \"AK\"\nsecret_key = \""
                      << secret
                      << "\"\nallow_http = true\nretain = \"90d\"\nretain_mode = "
                         "\"governance\"\nauto_push = true\n";
  auto load = [&](Config* c, std::string* error) { return LoadNamed(file, c, error); };
  Config c;
  std::string error;
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(load(&c, &error)) << error;
  EXPECT_EQ(c.fleet.endpoint, "http://127.0.0.1:7480");
  EXPECT_EQ(c.fleet.host, "fs1");
  EXPECT_EQ(c.fleet.secret_key, secret);
  EXPECT_EQ(c.fleet.allow_http, true);
  // Ages become seconds here: "90d" is 90 * 86400 = 7776000.
  EXPECT_EQ(c.fleet.retain, 90 * 86400);
  EXPECT_EQ(c.fleet.retain_mode, "governance");
  EXPECT_EQ(c.fleet.auto_push, true);
  // One read bit at a time, group's and then others', so that a check looking at only one of them
  // would fail here.
  for (mode_t readable : {0640, 0604}) {
    ::chmod(file.c_str(), readable);
    Config d;
    EXPECT_FALSE(load(&d, &error));
    // The message gives the command that cures the fault, with the file's path, but must not quote
    // the secret itself.
    EXPECT_NE(error.find("chmod go-r " + file), std::string::npos) << error;
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }

  // These go through ParseConfig, so no file mode is involved. The host is one part of the keys
  // PREFIX/HOST/..., where the slash in "a/b" would make two.
  const struct {
    const char* text;
    const char* says;
  } bad[] = {
      {"[fleet]\nsecret_key = 7\n", "fleet.secret_key must be a text"},
      {"[fleet]\nretain = \"forever\"\n", "fleet.retain must be an age"},
      {"[fleet]\nretain_mode = \"strict\"\n", "fleet.retain_mode must be"},
      {"[fleet]\nauto_push = \"yes\"\n", "fleet.auto_push must be true or false"},
      {"[fleet]\nhost = \"a/b\"\n", "fleet.host must be a name"},
      {"[fleet]\nbuckett = \"q\"\n", "unknown setting fleet.buckett"},
  };
  for (const auto& b : bad) {
    Config d;
    EXPECT_FALSE(ParseConfig(b.text, "a.conf", &d, &error)) << b.text;
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace hvq
