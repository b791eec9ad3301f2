// Containers written by builds of other word sizes and processors restore the same here: the
// folders of storage/testdata/word_size/ hold one stored object each, written by an x86-64, an
// i386 and an AArch64 build (HV_WRITE_WORD_SIZE_FIXTURE=DIR makes this build's own into
// DIR/<processor>). Every build reads all of them, so a 64-bit build reads what a 32-bit one
// wrote and the other way round.
#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "storage/object_file_name.h"
#include "storage/storage_event_record.h"
#include "storage/storage_test_fixture.h"

namespace hv::testing {
namespace {

#if defined(__x86_64__)
constexpr char kProcessor[] = "x86_64";
#elif defined(__i386__)
constexpr char kProcessor[] = "i386";
#elif defined(__aarch64__)
constexpr char kProcessor[] = "aarch64";
#else
constexpr char kProcessor[] = "other";
#endif

// The stored file: 70,000 bytes, more than one buffer of every copy on the way.
std::string Content() {
  std::string content(70000, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return content;
}

// The caller's information record stored with it (its method table is pointer-sized).
StorageEventRecord Info() {
  StorageEventRecord r{};
  r.methods = StorageEventRecordMethods();
  r.header = 1;
  r.id = 0x1122334455667788ull;
  r.result = static_cast<tERROR>(0x8000ABCDu);
  return r;
}

class WordSizeTest : public StorageTest {
 protected:
  // This build's serialised form of Info().
  std::string InfoBytes() {
    StorageEventRecord info = Info();
    tDWORD size = 0;
    EXPECT_EQ(Root(root())->Serialize(root(), &info, RECORD_TYPE_BASE, nullptr, 0, &size, 3),
              errOK);
    std::string bytes(size, '\0');
    EXPECT_EQ(
        Root(root())->Serialize(root(), &info, RECORD_TYPE_BASE, bytes.data(), size, &size, 3),
        errOK);
    return bytes;
  }
};

TEST_F(WordSizeTest, ContainersWrittenOnEveryProcessorRestoreTheSame) {
  const std::string content = Content();
  const std::string info_bytes = InfoBytes();
  for (const char* processor : {"x86_64", "i386", "aarch64"}) {
    SCOPED_TRACE(processor);
    const std::string folder = tmp() + "/" + processor;
    std::filesystem::copy(std::string(HV_STORAGE_TESTDATA) + "/word_size/" + processor, folder);
    std::vector<tQWORD> ids;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (auto id = ObjectIdOfFileName(entry.path().filename().string())) ids.push_back(*id);
    }
    ASSERT_EQ(ids.size(), 1u);

    hOBJECT storage = NewStorage(folder);
    hOBJECT container = nullptr;
    ASSERT_EQ(Methods(storage).GetObject(storage, &container, ids[0], 0, nullptr), errOK);
    tDWORD size = 0;
    ASSERT_EQ(
        ObjTable<PosIoSpTable>(container)->GetNamedProp(container, &size, cNP_HV_INFO, nullptr, 0),
        errOK);
    std::string stored_info(size, '\0');
    ASSERT_EQ(ObjTable<PosIoSpTable>(container)->GetNamedProp(container, &size, cNP_HV_INFO,
                                                              stored_info.data(), size),
              errOK);
    EXPECT_EQ(stored_info, info_bytes)
        << "the information record reads back as this build writes it";
    ASSERT_EQ(ObjClose(container), errOK);

    const std::string target = tmp() + "/restored-" + processor;
    const std::u16string target16(target.begin(), target.end());
    ASSERT_EQ(Methods(storage).RestoreObject(storage, ids[0], target16.c_str(), 0), errOK);
    EXPECT_TRUE(ContentOf("restored-" + std::string(processor)) == content)
        << "the restored file differs from what was stored";
    ASSERT_EQ(ObjClose(storage), errOK);
  }
}

// Not a test of its own: with HV_WRITE_WORD_SIZE_FIXTURE=DIR it stores the fixture's file into
// DIR/<processor> (a new storage folder), which the test above then reads on every build.
TEST_F(WordSizeTest, WritesThisBuildsFixtureWhenAsked) {
  const char* out = getenv("HV_WRITE_WORD_SIZE_FIXTURE");
  if (out == nullptr) GTEST_SKIP() << "HV_WRITE_WORD_SIZE_FIXTURE is not set";
  const std::string folder = std::string(out) + "/" + kProcessor;
  std::filesystem::create_directories(folder);
  WriteFile("source", Content());
  hOBJECT storage = NewStorage(folder);
  hOBJECT io = nullptr;
  ASSERT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
  ASSERT_EQ(PropSetStr(io, nullptr, PROP_FULL_NAME, PathOf("source").c_str(), 0, CP_NARROW), errOK);
  ASSERT_EQ(PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), errOK);
  ASSERT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ), errOK);
  ASSERT_EQ(ObjCreateDone(io), errOK);
  StorageEventRecord info = Info();
  tQWORD id = 0;
  EXPECT_EQ(Methods(storage).StoreObject(storage, io, 0, &info, nullptr, &id), errOK);
  ASSERT_EQ(ObjClose(io), errOK);
  ASSERT_EQ(ObjClose(storage), errOK);
}

}  // namespace
}  // namespace hv::testing
