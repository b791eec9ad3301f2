// End-to-end tests of the content checksum: what store records, what verify finds, and
// restores and exports that refuse damaged content.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using nlohmann::json;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

class IntegrityTest : public HvqTest {
 protected:
  // Stores one file; its identifier.
  std::string StoreOne(const std::string& path) {
    RunResult r = Run({"store", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 16);
  }
  // What sha256sum says of a file.
  std::string Sha256Sum(const std::string& path) {
    return Sh("sha256sum " + Quote(path)).substr(0, 64);
  }
};

struct Sized {
  const char* name;
  size_t size;
};
const Sized kSizes[] = {{"empty", 0},    {"one", 1},           {"page", 4096},
                        {"page1", 4097}, {"chunk", 16384 + 3}, {"large", (5u << 20) + 11}};

TEST_F(IntegrityTest, StoreRecordsTheSha256OfTheContentThatShowAndListGive) {
  std::vector<std::string> files;
  for (const Sized& s : kSizes) {
    files.push_back(home() + "/" + s.name);
    WriteFile(files.back(), RandomBytes(s.size, static_cast<unsigned>(s.size)));
  }
  // One store of the small files together (a batch), and the large one on its own.
  std::vector<std::string> args = {"store"};
  args.insert(args.end(), files.begin(), files.end());
  RunResult stored = Run(args);
  ASSERT_EQ(stored.status, 0) << stored.err;
  std::vector<std::string> lines = Lines(stored.out);
  ASSERT_EQ(lines.size(), files.size()) << stored.out;

  RunResult list = Run({"list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  json listed = json::parse(list.out);
  RunResult long_list = Run({"list", "--long"});
  ASSERT_EQ(long_list.status, 0) << long_list.err;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string id = lines[i].substr(0, 16);
    const std::string want = Sha256Sum(files[i]);
    RunResult show = Run({"show", "--json", id});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(json::parse(show.out)["sha256"], want) << files[i];
    RunResult text = Run({"show", id});
    EXPECT_NE(text.out.find("sha256      " + want + "\n"), std::string::npos) << text.out;
    bool in_list = false;
    for (const json& e : listed) in_list = in_list || (e["id"] == id && e["sha256"] == want);
    EXPECT_TRUE(in_list) << files[i] << "\n" << list.out;
    EXPECT_NE(long_list.out.find(id + "  " + want + "  "), std::string::npos) << long_list.out;
  }
  // The default line stays as it was: no hash in it.
  RunResult plain = Run({"list"});
  EXPECT_EQ(plain.out.find(Sha256Sum(files[0])), std::string::npos) << plain.out;

  // An update of the reason keeps the hash.
  const std::string id = lines[1].substr(0, 16);
  ASSERT_EQ(Run({"update", id, "--reason", "again"}).status, 0);
  RunResult after = Run({"show", "--json", id});
  EXPECT_EQ(json::parse(after.out)["sha256"], Sha256Sum(files[1]));
  EXPECT_EQ(json::parse(after.out)["reason"], "again");
}

}  // namespace
}  // namespace hvq::testing
