#include "storage/store_object.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "container/posio_sp.h"
#include "storage/counters.h"
#include "storage/open_object.h"
#include "storage/storage_ops_fixture.h"

namespace hv::testing {
namespace {

class StoreObjectTest : public StorageOpsTest {};

// Each failing step of a store is traced with its text, the new file goes, and listeners
// hear of the failure.
TEST_F(StoreObjectTest, AFailingStepIsTracedAndLeavesNoObjectFile) {
  struct Case {
    const char* op;
    uint64_t nth;
    const char* text;
  };
  // Flush: the restorer's own comes first.
  const Case cases[] = {
      {"Serialize", 1,
       "hv\tHVStorage::StoreObject, failed to determine size of serialized object, err = "},
      {"Serialize", 2, "hv\tHVStorage::StoreObject, failed to serialize, err = "},
      {"Flush", 2, "hv\tHVStorage::StoreObject, failed to flush io, err = "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.nth));
    StorageEventRecord info = Record(5, errOK);
    TraceTexts();
    TakeSeen();
    kernel().InjectFault(c.op, c.nth, ERR_FAILED);
    tERROR result = errOK;
    ++n;
    const tQWORD id =
        StoreFile("f" + std::to_string(n), "content " + std::to_string(n), &info, &result);
    kernel().ClearFaults();
    EXPECT_EQ(result, ERR_FAILED) << Err(result);
    EXPECT_NE(id, 0u);
    EXPECT_FALSE(Stored(id));
    std::vector<std::string> lines = TraceTexts();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.rfind(c.text, 0) == 0; }),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "hv\tHVStorage::StoreObject pgOBJECT_DELETE_ON_CLOSE is set"),
              lines.end());
    std::vector<Seen> seen = TakeSeen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().id, msg_OBJECT_DELETING);
    EXPECT_EQ(seen.front().object, id);
    EXPECT_EQ(seen.back().id, msg_HV_STORED);
    EXPECT_EQ(seen.back().object, id);
    EXPECT_EQ(seen.back().result, ERR_FAILED);
  }
}

TEST_F(StoreObjectTest, WithoutTheHostClockARecordIsNotStoredWithoutItsTime) {
  tERROR result = ERR_UNEXPECTED;
  StoreFile("first", "binds the name routine", nullptr, &result);  // CurrentTime stays unbound
  ASSERT_EQ(result, errOK);
  kernel().InjectFault("ResolveImport", 1, ERR_NOT_FOUND, hv::kernel::FaultMode::kPersistent);
  StorageEventRecord info = Record(1, errOK);
  const tQWORD id = StoreFile("second", "needs the clock", &info, &result);
  kernel().ClearFaults();
  EXPECT_EQ(result, ERR_UNEXPECTED);
  EXPECT_FALSE(Stored(id));
}

TEST_F(StoreObjectTest, ASizeThatCannotBeReadAfterTheFlushIsReportedAndTheObjectStays) {
  tQWORD limit = 1 << 20;
  ASSERT_EQ(PropSet(storage_, nullptr, PROP_HV_SIZE_LIMIT, &limit, sizeof(limit)), errOK);
  tERROR result = errOK;
  // ChangeTo positions on the source, then the restorer's, then on the new container.
  kernel().InjectFault("ChangeTo", 3, ERR_OBJECT_NOT_FOUND);
  WriteFile("sized", "sized content");
  hOBJECT io = Source("sized");
  hOBJECT out = nullptr;
  tQWORD id = 0;
  result = Methods(storage_).StoreObject(storage_, io, 0, nullptr, &out, &id);
  ObjClose(io);
  kernel().ClearFaults();
  EXPECT_EQ(result, ERR_OBJECT_NOT_FOUND) << Err(result);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(Stored(id));
  EXPECT_EQ(LoadRelaxed(StorageData(storage_)->m_nTotalSize), 0u);
  std::vector<Seen> seen = TakeSeen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().id, msg_HV_STORED);
  EXPECT_EQ(seen.back().result, ERR_OBJECT_NOT_FOUND);
}

TEST_F(StoreObjectTest, AStoreHandsOutAWritableContainerAndResetsCountAndCursor) {
  StorageData(storage_)->m_nCount = 9;
  StorageData(storage_)->m_nCursor = 3;
  WriteFile("kept", "kept open");
  hOBJECT io = Source("kept");
  hOBJECT out = nullptr;
  tQWORD id = 0;
  ASSERT_EQ(Methods(storage_).StoreObject(storage_, io, 0, nullptr, &out, &id), errOK);
  ObjClose(io);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(StorageData(storage_)->m_nCount, 0u);
  EXPECT_EQ(StorageData(storage_)->m_nCursor, kCursorLost);
  EXPECT_EQ(AttributesOf("store/" + ObjectFileName(id)) & FILE_ATTR_HIDDEN, FILE_ATTR_HIDDEN);
  const char more[] = "more";
  EXPECT_EQ(IoSeekWrite(out, nullptr, 0, more, 4), errOK);
  EXPECT_EQ(ObjClose(out), errOK);
  EXPECT_EQ(AttributesOf("store/" + ObjectFileName(id)) & FILE_ATTR_HIDDEN, 0u);
}

TEST_F(StoreObjectTest, ArgumentAndStateFailuresAreAnnouncedWithIdentifierZero) {
  tQWORD id = 77;
  EXPECT_EQ(Methods(storage_).StoreObject(storage_, nullptr, 0, nullptr, nullptr, &id),
            ERR_INVALID_PARAMETER);
  EXPECT_EQ(id, 77u);
  std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, msg_HV_STORED);
  EXPECT_EQ(seen[0].object, 0u);
  EXPECT_EQ(seen[0].result, ERR_INVALID_PARAMETER);

  // A restorer plug-in that does not exist: the creation's failure, no file.
  WriteFile("x", "x");
  hOBJECT io = Source("x");
  EXPECT_EQ(Methods(storage_).StoreObject(storage_, io, 0x4444, nullptr, nullptr, &id),
            ERR_OBJECT_NOT_FOUND);
  ObjClose(io);
  EXPECT_EQ(id, 0u);
  seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].result, ERR_OBJECT_NOT_FOUND);
}

TEST_F(StoreObjectTest, UpdateObjectInfoReplacesTheRecordAndAlwaysAnnouncesItself) {
  tERROR result = ERR_UNEXPECTED;
  StorageEventRecord first = Record(1, 11);
  const tQWORD id = StoreFile("u", "update me", &first, &result);
  ASSERT_EQ(result, errOK);
  TakeSeen();
  StorageEventRecord second = Record(2, 22);
  EXPECT_EQ(Methods(storage_).UpdateObjectInfo(storage_, id, &second), errOK);
  StorageEventRecord back = Record(0, 0);
  EXPECT_EQ(Methods(storage_).GetObject(storage_, nullptr, id, 0, &back), errOK);
  EXPECT_EQ(back.id, 2u);
  EXPECT_EQ(back.result, 22);

  EXPECT_EQ(Methods(storage_).UpdateObjectInfo(storage_, id, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(HV_FAILED(Methods(storage_).UpdateObjectInfo(storage_, id + 1, &second)));
  std::vector<Seen> seen = TakeSeen();
  std::vector<std::pair<tQWORD, tERROR>> updates;
  for (const Seen& s : seen)
    if (s.id == msg_HV_INFO_UPDATED) updates.emplace_back(s.object, s.result);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0], std::make_pair(id, errOK));
  EXPECT_EQ(updates[1], std::make_pair(id, ERR_INVALID_PARAMETER));
  EXPECT_EQ(updates[2].first, id + 1);
  EXPECT_TRUE(HV_FAILED(updates[2].second));
}

// A stored object's values lie right behind its data, as the format has it. An update of a
// stored object writes its values behind the region in force whenever they would overlap it
// (the file names whole values at every moment), so it alternates between the two places and
// the file never grows beyond them.
TEST_F(StoreObjectTest, AStoredObjectKeepsTheLayoutOfItsFormatThroughItsUpdates) {
  const std::string content(5000, 'L');
  StorageEventRecord info = Record(1, 11);
  tERROR result = ERR_UNEXPECTED;
  const tQWORD id = StoreFile("layout", content, &info, &result);
  ASSERT_EQ(result, errOK);
  const std::string name = "store/" + ObjectFileName(id);
  auto header_of = [&](std::string* bytes) {
    *bytes = ContentOf(name);
    ContainerHeader h{};
    std::memcpy(&h, bytes->data(), std::min(bytes->size(), sizeof(h)));
    return h;
  };
  std::string bytes;
  const ContainerHeader stored = header_of(&bytes);
  const tQWORD data_end = stored.DataOffset + stored.DataSize;
  EXPECT_EQ(stored.DataOffset, 64u);
  EXPECT_EQ(stored.DataSize, content.size());
  EXPECT_EQ(stored.PropsOffset, data_end) << "no dead bytes between the data and its values";
  EXPECT_EQ(bytes.size(), stored.PropsOffset + stored.PropsSize);

  const tQWORD region = stored.PropsSize;
  for (int update = 1; update <= 60; ++update) {
    SCOPED_TRACE("update " + std::to_string(update));
    StorageEventRecord next = Record(update, update);
    ASSERT_EQ(Methods(storage_).UpdateObjectInfo(storage_, id, &next), errOK);
    const ContainerHeader h = header_of(&bytes);
    EXPECT_EQ(h.DataSize, content.size());
    EXPECT_EQ(h.PropsSize, region) << "the same values, the same size";
    // Each update's values go where the last ones are not: behind the data or behind them.
    EXPECT_EQ(h.PropsOffset, update % 2 == 1 ? data_end + region : data_end);
    EXPECT_LE(bytes.size(), data_end + 2 * region) << "the file does not grow with updates";
    if (update == 1 || update == 60) {
      StorageEventRecord back = Record(0, 0);
      ASSERT_EQ(Methods(storage_).GetObject(storage_, nullptr, id, 0, &back), errOK);
      EXPECT_EQ(back.id, static_cast<tQWORD>(update));
    }
  }
}

// A container of the storage handed back to a store of the same folder (by this storage
// object or another one that names the folder otherwise) would be copied onto its own file:
// the copy would take the file's name, and the caller's later writes through its open
// container would go to a file that no name reaches. The store is refused and the container
// keeps working on the stored file.
TEST_F(StoreObjectTest, AContainerStoredIntoItsOwnFolderIsRefusedAndKeepsItsWrites) {
  tERROR result = ERR_UNEXPECTED;
  const tQWORD id = StoreFile("own", "stored once", nullptr, &result);
  ASSERT_EQ(result, errOK);
  const std::string name = "store/" + ObjectFileName(id);
  struct stat before;
  ASSERT_EQ(::stat(PathOf(name).c_str(), &before), 0);
  hOBJECT other = NewStorage(tmp() + "/./store/");
  ASSERT_NE(other, nullptr);
  int n = 0;
  for (hOBJECT target : {storage_, other}) {
    SCOPED_TRACE(target == storage_ ? "the same storage" : "another storage on the folder");
    hOBJECT c = nullptr;
    ASSERT_EQ(Methods(storage_).GetObject(storage_, &c, id, 1, nullptr), errOK);
    tQWORD stored_as = 5;
    EXPECT_TRUE(HV_FAILED(Methods(target).StoreObject(target, c, 0, nullptr, nullptr, &stored_as)));
    const char later[] = {'+', static_cast<char>('0' + n++)};
    tQWORD size = 0;
    ASSERT_EQ(ObjTable<PosIoSpTable>(c)->GetSize(c, &size, 0), errOK);
    ASSERT_EQ(ObjTable<PosIoSpTable>(c)->SeekWrite(c, nullptr, size, later, 2), errOK);
    ASSERT_EQ(ObjClose(c), errOK);

    struct stat after;
    ASSERT_EQ(::stat(PathOf(name).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the stored file was not replaced by a copy";
    ASSERT_EQ(Methods(storage_).GetObject(storage_, &c, id, 0, nullptr), errOK);
    std::string data(64, '\0');
    tDWORD read = 0;
    ObjTable<PosIoSpTable>(c)->SeekRead(c, &read, 0, data.data(), 64);
    data.resize(read);
    EXPECT_EQ(data.substr(0, 11), "stored once");
    EXPECT_EQ(data.substr(data.size() - 2), std::string(later, 2)) << "the later write is kept";
    ObjClose(c);
  }
  ObjClose(other);
}

TEST_F(StoreObjectTest, AfterAnUpdateCountAndIndexSeeTheObjectItHidWhileItWrote) {
  tERROR result = ERR_UNEXPECTED;
  const tQWORD a = StoreFile("a", "first", nullptr, &result);
  ASSERT_EQ(result, errOK);
  const tQWORD b = StoreFile("b", "second", nullptr, &result);
  ASSERT_EQ(result, errOK);
  // Counted and listed while a writer holds a (hidden): both pass it by.
  hOBJECT writer = nullptr;
  ASSERT_EQ(Methods(storage_).GetObject(storage_, &writer, a, 1, nullptr), errOK);
  tDWORD n = 0;
  ASSERT_EQ(Methods(storage_).GetCount(storage_, &n, cCOUNT_TOTAL | cCOUNT_REFRESH), errOK);
  ASSERT_EQ(n, 1u);
  tQWORD id = 0;
  ASSERT_EQ(Methods(storage_).GetObjectByIndex(storage_, nullptr, &id, 0, 0, nullptr), errOK);
  ASSERT_EQ(id, b);
  ASSERT_EQ(ObjClose(writer), errOK);

  StorageEventRecord record = Record(5, 55);
  ASSERT_EQ(Methods(storage_).UpdateObjectInfo(storage_, a, &record), errOK);
  EXPECT_EQ(Methods(storage_).GetCount(storage_, &n, cCOUNT_TOTAL), errOK);
  EXPECT_EQ(n, 2u);
  std::set<tQWORD> listed;
  for (tDWORD i = 0; i < 2; ++i) {
    EXPECT_EQ(Methods(storage_).GetObjectByIndex(storage_, nullptr, &id, i, 0, nullptr), errOK)
        << i;
    listed.insert(id);
  }
  EXPECT_EQ(listed, (std::set<tQWORD>{a, b}));
}

}  // namespace
}  // namespace hv::testing
