/*
 * Calls RestoreObject through the storage's method table and checks the result together with the
 * single event it sends, once for an object that restores and once for an id that was not stored.
 */
#include "storage/restore_object.h"

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "storage/storage_ops_fixture.h"

namespace hv::testing {
namespace {

class RestoreObjectTest : public StorageOpsTest {};

TEST_F(RestoreObjectTest, AContainerWithoutARestorerIdRestoresThroughTheModulesOwn) {
  tERROR result = ERR_UNEXPECTED;
  const tQWORD id = StoreFile("orig", "restore me", nullptr, &result);
  ASSERT_EQ(result, errOK);
  hOBJECT c = nullptr;
  ASSERT_EQ(Methods(storage_).GetObject(storage_, &c, id, 1, nullptr), errOK);
  // With the value gone, the pid read in RestoreObject yields 0 and the PID_HV branch is the one
  // that runs.
  ASSERT_EQ(ObjTable<PosIoSpTable>(c)->DeleteNamedProp(c, cNP_HV_RESTORER_PID), errOK);
  ASSERT_EQ(ObjClose(c), errOK);
  // Drops the events seen so far, so that the one counted below is the restore's.
  TakeSeen();
  const std::string target = PathOf("copy");
  const std::u16string target16(target.begin(), target.end());
  EXPECT_EQ(Methods(storage_).RestoreObject(storage_, id, target16.c_str(), 0), errOK);
  EXPECT_EQ(ContentOf("copy"), "restore me");
  EXPECT_TRUE(Stored(id));
  std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, msg_HV_RESTORED);
  EXPECT_EQ(seen[0].object, id);
  EXPECT_EQ(seen[0].result, errOK);
}

TEST_F(RestoreObjectTest, AMissingObjectIsAnnouncedWithItsFailure) {
  // The open fails first, so no restorer is created and the null target is not used.
  const tERROR result = Methods(storage_).RestoreObject(storage_, 0x99, nullptr, 0);
  EXPECT_TRUE(HV_FAILED(result));
  std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, msg_HV_RESTORED);
  EXPECT_EQ(seen[0].object, 0x99u);
  EXPECT_EQ(seen[0].result, result);
}

}  // namespace
}  // namespace hv::testing
