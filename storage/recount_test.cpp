// The recount of the storage folder and the size limit that starts it.
#include "storage/recount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "platform/syscalls.h"
#include "storage/storage_object.h"
#include "storage/storage_test_fixture.h"

namespace hv {
namespace {

class RecountTest : public hv::testing::StorageTest {
 protected:
  tERROR SetLimit(hOBJECT s, tQWORD limit) {
    return PropSet(s, nullptr, PROP_HV_SIZE_LIMIT, &limit, sizeof(limit));
  }

  // How many recounts ran since the last call (each writes one cCOUNT_REFRESH line).
  size_t Recounts() { return TraceStarting("hv\tcCOUNT_REFRESH").size(); }

  // The bytes of a finished container holding content, stored by a storage over a folder of
  // its own. With without_restorer_pid, the same container as the restorer's own flush left
  // it, before the store wrote its last value.
  std::string StoredContainer(const std::string& content, bool without_restorer_pid = false,
                              tQWORD* out_id = nullptr) {
    const std::string maker = tmp() + "/maker";
    ::mkdir(maker.c_str(), 0755);
    WriteFile("maker-source", content);
    hOBJECT s = NewStorage(maker);
    hOBJECT io = nullptr;
    EXPECT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
    EXPECT_EQ(PropSetStr(io, nullptr, PROP_FULL_NAME, PathOf("maker-source").c_str(), 0, CP_NARROW),
              errOK);
    EXPECT_EQ(PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), errOK);
    EXPECT_EQ(ObjCreateDone(io), errOK);
    tQWORD id = 0;
    EXPECT_EQ(Methods(s).StoreObject(s, io, 0, nullptr, nullptr, &id), errOK);
    ObjClose(io);
    if (without_restorer_pid) {
      hOBJECT c = nullptr;
      EXPECT_EQ(Methods(s).GetObject(s, &c, id, 1, nullptr), errOK);
      if (c != nullptr) {
        EXPECT_EQ(ObjTable<PosIoSpTable>(c)->DeleteNamedProp(c, cNP_HV_RESTORER_PID), errOK);
        ObjClose(c);
      }
    }
    ObjClose(s);
    const std::string bytes = ContentOf("maker/" + ObjectFileName(id));
    ::unlink((maker + "/" + ObjectFileName(id)).c_str());
    if (out_id != nullptr) *out_id = id;
    return bytes;
  }

  static ContainerHeader HeaderOf(const std::string& bytes) {
    ContainerHeader h{};
    std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof(h)));
    return h;
  }
  static std::string WithHeader(std::string bytes, const ContainerHeader& h) {
    std::memcpy(bytes.data(), &h, sizeof(h));
    return bytes;
  }

  // Opens tmp()/name for writing as a writer of the folder does; the caller closes it.
  hOBJECT HoldForWriting(const std::string& name) {
    hOBJECT writer = nullptr;
    EXPECT_EQ(ObjCreate(root(), &writer, IID_IO, PID_NATIVE_IO, 0), errOK);
    EXPECT_EQ(PropSetStr(writer, nullptr, PROP_FULL_NAME, PathOf(name).c_str(), 0, CP_NARROW),
              errOK);
    EXPECT_EQ(PropSetDword(writer, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), errOK);
    EXPECT_EQ(PropSetDword(writer, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
    EXPECT_EQ(ObjCreateDone(writer), errOK);
    return writer;
  }
};

TEST_F(RecountTest, CountsVisibleObjectFilesAndRevealsFinishedHiddenOnes) {
  const std::string finished = StoredContainer(std::string(300, 'c'));
  WriteFile(ObjectFileName(1), std::string(10, 'a'));
  WriteFile(ObjectFileName(2), std::string(20, 'b'), FILE_ATTR_SYSTEM | FILE_ATTR_READONLY);
  WriteFile(ObjectFileName(3), finished, FILE_ATTR_HIDDEN);  // its writer is gone
  WriteFile(ObjectFileName(4), finished, FILE_ATTR_HIDDEN);  // a writer holds it
  WriteFile(ObjectFileName(5), std::string(5, 'e'), FILE_ATTR_SYSTEM);
  WriteFile("notes.txt", std::string(50, 'x'));  // not an object file
  WriteFile("0123.zrq", std::string(60, 'x'));   // too short for the mask
  WriteFile("0000000000000006.zrq.tmp", std::string(70, 'x'));
  // The containers were stored as another identifier; under these names they record the
  // names' own, as a store writes it.
  for (tQWORD id : {3, 4}) {
    hOBJECT s = NewStorage();
    hOBJECT c = nullptr;
    ASSERT_EQ(Methods(s).GetObject(s, &c, id, 1, nullptr), errOK);
    ASSERT_EQ(ObjTable<PosIoSpTable>(c)->SetNamedProp(c, nullptr, cNP_HV_ID, &id, sizeof(id)),
              errOK);
    ObjClose(c);
    ObjClose(s);
    std::unique_ptr<platform::File> f;
    platform::OpenOptions o;
    o.access = platform::kAccessReadWrite;
    ASSERT_EQ(
        platform::File::Open(PathOf(ObjectFileName(id)), platform::PathKind::kFileName, o, &f), 0u);
    ASSERT_EQ(f->SetAttributes(FILE_ATTR_HIDDEN), 0u);
    ASSERT_EQ(f->Close(), 0u);
  }
  const tQWORD container_size = ContentOf(ObjectFileName(3)).size();
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  TraceTexts();

  // A writer holds the second hidden file open: no reader may open it meanwhile.
  hOBJECT writer = HoldForWriting(ObjectFileName(4));
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(d->m_nCount, 4u);
  EXPECT_EQ(d->m_nSystemCount, 2u);
  EXPECT_EQ(d->m_nReadOnlyCount, 1u);
  EXPECT_EQ(d->m_nTotalSize, 35u + container_size);
  EXPECT_EQ(d->m_nCursor, kCursorLost);
  EXPECT_EQ(AttributesOf(ObjectFileName(3)) & FILE_ATTR_HIDDEN, 0u) << "made visible";
  EXPECT_NE(AttributesOf(ObjectFileName(4)) & FILE_ATTR_HIDDEN, 0u) << "still being written";
  const std::vector<std::string> lines = TraceTexts();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind("hv\tEnter HVStorage::iGetObject", 0) == 0;
                          }),
            2)
      << "only hidden files are opened";
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "hv\tcCOUNT_REFRESH: Total(4), TotalSize(" +
                          std::to_string(35 + container_size) + ")"),
            lines.end());

  // Once its writer is gone, the next recount counts it too.
  ObjClose(writer);
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(d->m_nCount, 5u);
  EXPECT_EQ(d->m_nTotalSize, 35u + 2 * container_size);
  EXPECT_EQ(AttributesOf(ObjectFileName(4)) & FILE_ATTR_HIDDEN, 0u);
  ObjClose(s);
}

// What a writer killed on the way leaves behind, made from a real container. Only the
// finished one is made visible and counted; the others stay as they are and are neither
// counted nor listed.
TEST_F(RecountTest, AHiddenFileIsRevealedOnlyWhenItsContainerLoadsWhole) {
  const std::string content(9000, 'q');
  tQWORD id = 0;
  const std::string full = StoredContainer(content, false, &id);
  const std::string restorer_flush = StoredContainer(content, true);
  const ContainerHeader h = HeaderOf(full);
  ASSERT_EQ(std::string(h.Magic, 4), "ZRHV");
  ASSERT_EQ(full.size(), h.PropsOffset + h.PropsSize);
  const size_t data_end = h.DataOffset + h.DataSize;
  // The store's last flush writes the header first, with the new record count and the old
  // region's size, then the records over the old region, then the header again.
  ContainerHeader first_write = h;
  first_write.PropsSize = HeaderOf(restorer_flush).PropsSize;
  ContainerHeader long_data = h;
  long_data.DataSize = h.DataSize + full.size();
  const std::string no_header = std::string(64, '\0') + full.substr(64);

  const struct {
    const char* shape;
    std::string bytes;
    DWORD attributes;  // as the writer left them
    bool counted;
  } rows[] = {
      {"killed between the create and the hide", "", 0, false},
      {"killed after the create", "", FILE_ATTR_HIDDEN, false},
      {"a header cut short", full.substr(0, 40), FILE_ATTR_HIDDEN, false},
      {"mid-content, no header yet", no_header.substr(0, 64 + 5000), FILE_ATTR_HIDDEN, false},
      {"content and region, no header yet", no_header, FILE_ATTR_HIDDEN, false},
      {"header and part of the content", full.substr(0, 64 + 5000), FILE_ATTR_HIDDEN, false},
      {"header and content, no region", full.substr(0, data_end), FILE_ATTR_HIDDEN, false},
      {"mid-region", full.substr(0, data_end + (full.size() - data_end) / 2), FILE_ATTR_HIDDEN,
       false},
      {"one byte short", full.substr(0, full.size() - 1), FILE_ATTR_HIDDEN, false},
      {"the last flush's first header write", WithHeader(restorer_flush, first_write),
       FILE_ATTR_HIDDEN, false},
      {"the last flush's records, not its last header", WithHeader(full, first_write),
       FILE_ATTR_HIDDEN, false},
      {"the restorer's own flush only", restorer_flush, FILE_ATTR_HIDDEN, false},
      {"a header whose data runs past the file", WithHeader(full, long_data), FILE_ATTR_HIDDEN,
       false},
      {"before the unhide", full, FILE_ATTR_HIDDEN, true},
  };
  for (const auto& row : rows) {
    // Each shape in a folder of its own, under the name of the identifier it records.
    const std::string folder = std::string("row-") + std::to_string(&row - rows);
    ::mkdir(PathOf(folder).c_str(), 0755);
    const std::string name = folder + "/" + ObjectFileName(id);
    WriteFile(name, row.bytes, row.attributes);
    hOBJECT s = NewStorage(PathOf(folder));
    HVStorageData* d = StorageData(s);
    EXPECT_EQ(iRefreshCounters(s), errOK) << row.shape;
    EXPECT_EQ(d->m_nCount, row.counted ? 1u : 0u) << row.shape;
    EXPECT_EQ(d->m_nTotalSize, row.counted ? row.bytes.size() : 0u) << row.shape;
    EXPECT_EQ(AttributesOf(name) & FILE_ATTR_HIDDEN, row.counted ? 0u : row.attributes)
        << row.shape;
    EXPECT_EQ(ContentOf(name), row.bytes) << row.shape << ": the recount only reads";
    tQWORD listed = 0;
    EXPECT_EQ(HV_SUCCEEDED(Methods(s).GetObjectByIndex(s, nullptr, &listed, 0, 0, nullptr)),
              row.counted)
        << row.shape;
    if (row.counted) {
      EXPECT_EQ(listed, id);
    }
    ObjClose(s);
  }
}

TEST_F(RecountTest, AFileWhoseSizeCannotBeReadIsNotTakenForEmpty) {
  WriteFile(ObjectFileName(1), std::string(12, 'a'));
  hOBJECT s = NewStorage();
  // However the size is asked for, the answer is a failure (the attributes, read first,
  // are answered).
  kernel().InjectFault("PropGet", 2, ERR_FAILED);
  kernel().InjectFault("PropGetQword", 1, ERR_FAILED, hv::kernel::FaultMode::kPersistent);
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(StorageData(s)->m_nCount, 1u);
  kernel().InjectFault("PropGet", 2, ERR_FAILED);
  tQWORD listed = 0;
  EXPECT_EQ(Methods(s).GetObjectByIndex(s, nullptr, &listed, 0, 0, nullptr), errOK);
  EXPECT_EQ(listed, 1u);
  kernel().ClearFaults();
  ObjClose(s);
}

TEST_F(RecountTest, AnEmptyFolderCountsZero) {
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  d->m_nCount = 9;  // a stale cache is replaced
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(d->m_nCount, 0u);
  EXPECT_EQ(d->m_nTotalSize, 0u);
  ObjClose(s);
}

TEST_F(RecountTest, AFailedResetKeepsTheCountsAndTheCursor) {
  WriteFile(ObjectFileName(1), "abc");
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  ASSERT_EQ(iRefreshCounters(s), errOK);
  d->m_nCursor = 0;
  TraceTexts();
  kernel().InjectFault("Reset", 1, ERR_FAILED);
  EXPECT_EQ(iRefreshCounters(s), ERR_FAILED);
  EXPECT_EQ(d->m_nCount, 1u);
  EXPECT_EQ(d->m_nTotalSize, 3u);
  EXPECT_EQ(d->m_nCursor, 0);
  EXPECT_EQ(TraceTexts(), (std::vector<std::string>{
                              "hv\tcCOUNT_REFRESH: Total(0), TotalSize(0)",
                              "hv\tHVStorage::iRefreshCounters failed with " + Err(ERR_FAILED)}));
  ObjClose(s);
}

// A walk that fails before the end of the folder would miss files: the recount fails, the
// counts stay as they were and the cursor is lost (the enumerator moved).
TEST_F(RecountTest, AWalkThatFailsBeforeTheEndKeepsTheCounts) {
  for (tQWORD id = 1; id <= 3; ++id) WriteFile(ObjectFileName(id), "12345");
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  ASSERT_EQ(iRefreshCounters(s), errOK);
  WriteFile(ObjectFileName(4), "1234567");
  WriteFile(ObjectFileName(5), "");  // empty: no container yet
  for (const char* op : {"Next", "PropGet"}) {
    d->m_nCursor = 0;
    kernel().InjectFault(op, 3, ERR_FAILED);
    EXPECT_EQ(iRefreshCounters(s), ERR_FAILED) << op;
    EXPECT_EQ(d->m_nCount, 3u) << op;
    EXPECT_EQ(d->m_nTotalSize, 15u) << op;
    EXPECT_EQ(d->m_nCursor, kCursorLost) << op;
    kernel().ClearFaults();
  }
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_EQ(d->m_nCount, 4u);
  EXPECT_EQ(d->m_nTotalSize, 22u);

  // Listing by index gives the failure at the index it hits (the second file's attributes:
  // each file's attributes and size are read), and goes on after it.
  kernel().InjectFault("PropGet", 3, ERR_FAILED);
  tQWORD listed = 0;
  EXPECT_EQ(Methods(s).GetObjectByIndex(s, nullptr, &listed, 1, 0, nullptr), ERR_FAILED);
  kernel().ClearFaults();
  EXPECT_EQ(Methods(s).GetObjectByIndex(s, nullptr, &listed, 1, 0, nullptr), errOK);
  EXPECT_EQ(listed, 2u);
  EXPECT_EQ(Methods(s).GetObjectByIndex(s, nullptr, &listed, 4, 0, nullptr), ERR_END_OF_LIST)
      << "the empty file is not listed";
  ObjClose(s);
}

// The file whose attributes are read next is removed just before, as by another process
// between the folder listing and the read: set g_vanishing to its name.
std::string g_vanishing;
ssize_t (*g_real_getxattr)(const char*, const char*, void*, size_t) = nullptr;
ssize_t (*g_real_getxattrat)(int, const char*, int, const char*, void*, size_t) = nullptr;

void VanishIfNamed(int dirfd, const char* path) {
  std::string p(path);
  if (g_vanishing.empty() || p.size() < g_vanishing.size() ||
      p.compare(p.size() - g_vanishing.size(), g_vanishing.size(), g_vanishing) != 0)
    return;
  ::unlinkat(dirfd, path, 0);
  g_vanishing.clear();
}
ssize_t VanishingGetxattr(const char* path, const char* name, void* value, size_t size) {
  VanishIfNamed(AT_FDCWD, path);
  return g_real_getxattr(path, name, value, size);
}
ssize_t VanishingGetxattrat(int dirfd, const char* path, int flags, const char* name, void* value,
                            size_t size) {
  VanishIfNamed(dirfd, path);
  return g_real_getxattrat(dirfd, path, flags, name, value, size);
}

TEST_F(RecountTest, AFileRemovedBetweenTheListingAndItsAttributesIsPassedBy) {
  for (tQWORD id = 1; id <= 4; ++id) WriteFile(ObjectFileName(id), "12345");
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  platform::Syscalls& table = platform::syscalls();
  g_real_getxattr = table.getxattr;
  g_real_getxattrat = table.getxattrat;
  table.getxattr = VanishingGetxattr;
  table.getxattrat = VanishingGetxattrat;

  g_vanishing = ObjectFileName(2);
  EXPECT_EQ(iRefreshCounters(s), errOK);
  EXPECT_TRUE(g_vanishing.empty()) << "the file went during the walk";
  EXPECT_EQ(d->m_nCount, 3u);
  EXPECT_EQ(d->m_nTotalSize, 15u);

  // Listing by index passes it by too: index 1 is the file after the one that went.
  ASSERT_EQ(iRefreshCounters(s), errOK);
  g_vanishing = ObjectFileName(3);
  tQWORD listed = 0;
  EXPECT_EQ(Methods(s).GetObjectByIndex(s, nullptr, &listed, 0, 0, nullptr), errOK);
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(Methods(s).GetObjectByIndex(s, nullptr, &listed, 1, 0, nullptr), errOK);
  EXPECT_EQ(listed, 4u);
  table.getxattr = g_real_getxattr;
  table.getxattrat = g_real_getxattrat;
  ObjClose(s);
}

TEST_F(RecountTest, OnlyALimitGoingFromZeroToAValueRecounts) {
  WriteFile(ObjectFileName(1), std::string(7, 'a'));
  WriteFile(ObjectFileName(2), std::string(8, 'b'));
  hOBJECT s = NewStorage();
  HVStorageData* d = StorageData(s);
  TraceTexts();
  const struct {
    tQWORD limit;
    tDWORD size;
    bool recounts;
    tQWORD stored;  // the limit afterwards
  } steps[] = {
      {1, 4, false, 0},                    // a buffer of other than 8 bytes changes nothing
      {1, 16, false, 0}, {1, 8, true, 1},  // 0 to 1
      {2, 8, false, 2},                    // 1 to 2
      {0, 8, false, 0},                    // 2 to 0
      {50, 8, true, 50},                   // 0 to 50 again
  };
  for (const auto& step : steps) {
    // The setter itself, so that an out size it leaves alone can be seen.
    tDWORD out_size = 0xEE;
    tQWORD value[2] = {step.limit, 0};
    EXPECT_EQ(SizeLimitSetter(s, &out_size, PROP_HV_SIZE_LIMIT, value, step.size), errOK)
        << step.limit << "/" << step.size;
    EXPECT_EQ(d->m_nSizeLimit, step.stored);
    EXPECT_EQ(out_size, step.size == 8 ? 8u : 0xEEu);
    EXPECT_EQ(Recounts(), step.recounts ? 1u : 0u) << step.limit << "/" << step.size;
  }
  EXPECT_EQ(d->m_nTotalSize, 15u);
  EXPECT_EQ(d->m_nCount, 2u);
  EXPECT_EQ(PropGetQword(s, PROP_HV_SIZE_LIMIT), 50u) << "the host reads the field";

  // The recount's failure is the setter's.
  ASSERT_EQ(SetLimit(s, 0), errOK);
  kernel().InjectFault("Reset", 1, ERR_FAILED);
  EXPECT_EQ(SetLimit(s, 3), ERR_FAILED);
  EXPECT_EQ(d->m_nSizeLimit, 3u);
  ObjClose(s);
}

TEST_F(RecountTest, ALimitSetBeforeCreationIsCountedOnceTheFolderIsBound) {
  WriteFile(ObjectFileName(1), std::string(11, 'a'));
  WriteFile(ObjectFileName(2), std::string(22, 'b'));
  tERROR done = ERR_UNEXPECTED;
  hOBJECT s = NewStorage(tmp(), &done, 100);  // the setter succeeds before the folder is bound
  EXPECT_EQ(done, errOK);
  HVStorageData* d = StorageData(s);
  EXPECT_EQ(d->m_nSizeLimit, 100u);
  EXPECT_EQ(d->m_nCount, 2u);
  EXPECT_EQ(d->m_nTotalSize, 33u);
  EXPECT_EQ(Recounts(), 1u);
  ObjClose(s);
}

}  // namespace
}  // namespace hv
