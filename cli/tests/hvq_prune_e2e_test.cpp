// End-to-end tests of hvq prune: by age, by total size, a dry run, the configuration's
// settings, and what it leaves of the store (its audit trail).
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using nlohmann::json;

class PruneTest : public HvqE2eTest {
 protected:
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    for (const json& o : json::parse(Run({"list", "--json"}).out))
      names.push_back(o["name"].get<std::string>().substr(home().size() + 1));
    return names;
  }
};

TEST_F(PruneTest, ByAgeThenByTotalSizeOldestFirstWithADryRunFirst) {
  for (const char* name : {"old1", "old2"}) WriteFile(home() + "/" + name, std::string(3000, 'o'));
  ASSERT_EQ(Store({"old1", "old2"}).size(), 2u);
  ::sleep(2);
  for (const char* name : {"new1", "new2", "new3"})
    WriteFile(home() + "/" + name, std::string(3000, name[3]));
  std::vector<uint64_t> ids;
  for (const char* name : {"new1", "new2", "new3"}) ids.push_back(Store({name}).at(0));
  using V = std::vector<std::string>;

  RunResult dry = Run({"prune", "--older-than", "1s", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Lines(dry.out).size(), 3u) << dry.out;
  EXPECT_EQ(Lines(dry.out).back().substr(0, 22), "would prune 2 objects,") << dry.out;
  EXPECT_EQ(Listed().size(), 5u) << "a dry run removes nothing";

  RunResult aged = Run({"prune", "--older-than", "1s"});
  EXPECT_EQ(aged.status, 0) << aged.err;
  EXPECT_EQ(Lines(aged.out).back().substr(0, 17), "pruned 2 objects,") << aged.out;
  EXPECT_EQ(Listed(), (V{"new1", "new2", "new3"}));

  // Room for the files of the two newest objects: the oldest of the three goes.
  auto file_size = [&](uint64_t id) {
    return std::stoull(Sh("stat -c %s " + Quote(store() + "/" + IdText(id) + ".zrq")));
  };
  const uint64_t room = file_size(ids[1]) + file_size(ids[2]);
  RunResult sized = Run({"prune", "--max-total", std::to_string(room)});
  EXPECT_EQ(sized.status, 0) << sized.err;
  EXPECT_EQ(Listed(), (V{"new2", "new3"}));

  // count --size gives what is left: the two files the room was made for.
  json left = json::parse(Run({"--json", "count", "--size"}).out);
  EXPECT_EQ(left["count"], 2);
  EXPECT_EQ(left["bytes"], room);
  EXPECT_EQ(Run({"count", "--size"}).out.substr(0, 11), "2 objects, ");

  // The audit trail stays, with a line per pruned object.
  size_t pruned = 0;
  for (const std::string& line : Lines(Run({"log", "--json"}).out))
    pruned += json::parse(line)["action"] == "prune";
  EXPECT_EQ(pruned, 3u);
}

TEST_F(PruneTest, WithoutOptionsTheConfigurationSaysWhatGoesOrItIsAUsageError) {
  WriteFile(home() + "/f", "f");
  ASSERT_EQ(Store({"f"}).size(), 1u);
  EXPECT_EQ(Run({"prune"}).status, 2) << "nothing says what to remove";
  RunOptions config;
  config.env["HVQ_CONFIG"] = home() + "/hvq.conf";
  WriteFile(home() + "/hvq.conf", "[prune]\nmax_total = \"1\"\n");
  RunResult r = Run({"prune"}, config);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Run({"count"}).out, "0\n");
  WriteFile(home() + "/hvq.conf", "[prune]\nolder_than = \"soon\"\n");
  EXPECT_EQ(Run({"prune"}, config).status, 2);
}

}  // namespace
}  // namespace hvq::testing
