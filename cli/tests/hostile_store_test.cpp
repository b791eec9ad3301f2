// End-to-end tests of a store, and of restore targets, that someone else tries to turn
// against the user running hvq: a store folder others can change, entries of it that are no
// files, containers that lie about themselves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

class HostileStoreTest : public HvqTest {
 protected:
  // Stores one file of this content; its identifier (16 digits).
  std::string StoreOne(const std::string& name, const std::string& content) {
    WriteFile(home() + "/" + name, content);
    RunResult r = Run({"store", name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 16);
  }
  std::string ObjectFile(const std::string& id) { return store() + "/" + id + ".zrq"; }
};

TEST_F(HostileStoreTest, AStoreOthersCanChangeIsRefusedUnlessInsecureStoreIsGiven) {
  const std::string q = home() + "/q";
  ASSERT_EQ(::mkdir(q.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(q.c_str(), 0777), 0);
  WriteFile(home() + "/f", "data");
  RunResult r = Run({"--store", q, "store", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hvq: cannot use the store " + q + ": " + q +
                       " can be written by its group and others (chmod go-w " + q +
                       ", or give --insecure-store if you trust who can) (ERR_ACCESS_DENIED)\n");
  EXPECT_EQ(Sh("ls -A " + Quote(q)), "") << "nothing was stored";
  EXPECT_EQ(Run({"--store", q, "--insecure-store", "store", "f"}).status, 0);
  ASSERT_EQ(::chmod(q.c_str(), 0700), 0);
  EXPECT_EQ(Run({"--store", q, "count"}).out, "1\n");

  if (::geteuid() != 0) return;  // only root can give the folder away
  ASSERT_EQ(::chown(q.c_str(), 65534, 65534), 0);
  r = Run({"--store", q, "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.err.rfind("hvq: cannot use the store " + q + ": " + q +
                      " belongs to uid 65534, not to you or root (make it yours: chown 0 " + q,
                  0),
      0u)
      << r.err;
  RunOptions nobody;
  nobody.as_nobody = true;
  GiveHomeToNobody();
  EXPECT_EQ(Run({"--store", q, "count"}, nobody).out, "1\n") << "its owner may use it";
}

}  // namespace
}  // namespace hvq::testing
