// Durability batches: new containers share one flush of the file system and stay hidden on
// the disk until it is done, while reads through the kernel see what their writers set.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/testing/kernel_test.h"
#include "platform/file.h"
#include "platform/win32.h"

namespace hv::kernel {
namespace {

class NativeBatchTest : public hv::testing::KernelTest {
 protected:
  void TearDown() override {
    for (hOBJECT o : {ptr_, str_}) {
      if (o != nullptr) ObjClose(o);
    }
    hv::testing::KernelTest::TearDown();
  }

  std::string Path(const std::string& name) { return tmp() + "/" + name; }

  // A native IO made as the container makes its file (container flag, create-new), or, with
  // container false, a plain new file; written with data.
  hOBJECT Create(const std::string& path, bool container, const std::string& data) {
    hOBJECT io = nullptr;
    EXPECT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
    if (container) {
      EXPECT_EQ(PropSetBool(io, PROP_NATIVE_CONTAINER_FLAG, 1), errOK);
    }
    EXPECT_EQ(PropSetStr(io, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW), errOK);
    EXPECT_EQ(PropSetDword(io, PROP_OPEN_MODE, 0x72), errOK);
    EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
    EXPECT_EQ(ObjCreateDone(io), errOK);
    EXPECT_EQ(IoSeekWrite(io, nullptr, 0, data.data(), static_cast<tDWORD>(data.size())), errOK);
    return io;
  }

  // The attributes as the folder enumerator gives them, standing on path.
  tDWORD ListedAttributes(const std::string& path) {
    if (ptr_ == nullptr) {
      EXPECT_EQ(ObjCreateQuick(root(), &ptr_, IID_OBJPTR, PID_NATIVE_IO, 0), errOK);
    }
    if (str_ == nullptr) {
      EXPECT_EQ(ObjCreateQuick(root(), &str_, IID_STRING, PID_ANY, 0), errOK);
    }
    EXPECT_EQ(Str(str_)->ImportFromBuffer(str_, nullptr, path.c_str(), 0, CP_NARROW, 0), errOK);
    EXPECT_EQ(PtrChangeTo(ptr_, str_), errOK);
    return PropGetDword(ptr_, PROP_ATTRIBUTES);
  }

  // Sets the attributes through the folder enumerator, as the container does at its close.
  tERROR SetListedAttributes(const std::string& path, tDWORD attributes) {
    ListedAttributes(path);
    return PropSetDword(ptr_, PROP_ATTRIBUTES, attributes);
  }

  // Whether the file is hidden as the file system keeps it (read past the kernel).
  static bool HiddenOnDisk(const std::string& path) {
    platform::OpenOptions o;
    o.access = platform::kAccessNone;
    std::unique_ptr<platform::File> file;
    EXPECT_EQ(platform::File::Open(std::string_view(path), platform::PathKind::kFileName, o, &file),
              static_cast<DWORD>(ERROR_SUCCESS));
    DWORD a = 0;
    if (file) {
      EXPECT_EQ(file->GetAttributes(&a), static_cast<DWORD>(ERROR_SUCCESS));
    }
    return (a & FILE_ATTRIBUTE_HIDDEN) != 0;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  hOBJECT ptr_ = nullptr;
  hOBJECT str_ = nullptr;
};

TEST_F(NativeBatchTest, ContainersShareOneSyncAndStayHiddenOnTheDiskUntilIt) {
  const uint64_t batch = kernel().BeginDurabilityBatch();
  kernel().ClearFaults();  // counts calls from here
  hOBJECT a = Create(Path("a.zrq"), true, "alpha");
  hOBJECT b = Create(Path("b.zrq"), true, "beta");
  hOBJECT plain = Create(Path("plain"), false, "p");
  for (hOBJECT io : {a, b, plain}) ASSERT_EQ(IoFlush(io), errOK);
  EXPECT_EQ(kernel().CallCount("sys:fdatasync"), 1u) << "only the file that is no container";
  EXPECT_EQ(kernel().CallCount("sys:fsync"), 1u) << "only its folder";

  // The close of a container: through the enumerator for a, through the IO for b.
  EXPECT_EQ(SetListedAttributes(Path("a.zrq"), FILE_ATTRIBUTE_ARCHIVE), errOK);
  EXPECT_EQ(PropSetDword(b, PROP_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL), errOK);
  for (hOBJECT io : {a, b, plain}) ObjClose(io);
  EXPECT_EQ(ListedAttributes(Path("a.zrq")), static_cast<tDWORD>(FILE_ATTRIBUTE_ARCHIVE))
      << "as its writer set it";
  EXPECT_EQ(ListedAttributes(Path("b.zrq")), static_cast<tDWORD>(FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(HiddenOnDisk(Path("a.zrq")));
  EXPECT_TRUE(HiddenOnDisk(Path("b.zrq")));
  EXPECT_EQ(kernel().CallCount("sys:syncfs"), 0u);

  ASSERT_EQ(kernel().CommitDurabilityBatch(batch), errOK);
  EXPECT_EQ(kernel().CallCount("sys:syncfs"), 1u) << "one file system";
  EXPECT_FALSE(HiddenOnDisk(Path("a.zrq")));
  EXPECT_FALSE(HiddenOnDisk(Path("b.zrq")));
  EXPECT_EQ(ListedAttributes(Path("a.zrq")), static_cast<tDWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(Slurp(Path("a.zrq")), "alpha");
  EXPECT_EQ(Slurp(Path("b.zrq")), "beta");

  // The batch is over: a new container is synced at its Flush again.
  kernel().ClearFaults();
  hOBJECT c = Create(Path("c.zrq"), true, "gamma");
  ASSERT_EQ(IoFlush(c), errOK);
  EXPECT_EQ(kernel().CallCount("sys:fdatasync"), 1u);
  ObjClose(c);
}

TEST_F(NativeBatchTest, ABatchIsCommittedWhileTheNextOneIsWritten) {
  const uint64_t first = kernel().BeginDurabilityBatch();
  hOBJECT a = Create(Path("a.zrq"), true, "alpha");
  const uint64_t second = kernel().BeginDurabilityBatch();
  hOBJECT b = Create(Path("b.zrq"), true, "beta");
  for (hOBJECT io : {a, b}) {
    ASSERT_EQ(PropSetDword(io, PROP_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL), errOK);
    ObjClose(io);
  }
  ASSERT_EQ(kernel().CommitDurabilityBatch(first), errOK);
  EXPECT_FALSE(HiddenOnDisk(Path("a.zrq")));
  EXPECT_TRUE(HiddenOnDisk(Path("b.zrq"))) << "not flushed for its own batch yet";
  EXPECT_EQ(ListedAttributes(Path("b.zrq")), static_cast<tDWORD>(FILE_ATTRIBUTE_NORMAL));
  hOBJECT c = Create(Path("c.zrq"), true, "gamma");  // the second batch still takes new files
  ASSERT_EQ(PropSetDword(c, PROP_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL), errOK);
  ObjClose(c);
  ASSERT_EQ(kernel().CommitDurabilityBatch(second), errOK);
  EXPECT_FALSE(HiddenOnDisk(Path("b.zrq")));
  EXPECT_FALSE(HiddenOnDisk(Path("c.zrq")));
  EXPECT_EQ(kernel().CommitDurabilityBatch(first), errOK) << "nothing left of it";
}

TEST_F(NativeBatchTest, AFailedSyncLeavesTheBatchHiddenAndAHiddenWriterStaysHidden) {
  const uint64_t batch = kernel().BeginDurabilityBatch();
  hOBJECT a = Create(Path("a.zrq"), true, "alpha");
  hOBJECT b = Create(Path("b.zrq"), true, "beta");
  ASSERT_EQ(PropSetDword(a, PROP_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL), errOK);
  // b is unhidden and then hidden again (a writer that opened it once more): not pending.
  ASSERT_EQ(PropSetDword(b, PROP_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL), errOK);
  ASSERT_EQ(PropSetDword(b, PROP_ATTRIBUTES, FILE_ATTRIBUTE_HIDDEN), errOK);
  EXPECT_EQ(PropGetDword(b, PROP_ATTRIBUTES) & FILE_ATTRIBUTE_HIDDEN,
            static_cast<tDWORD>(FILE_ATTRIBUTE_HIDDEN));
  ObjClose(a);
  ObjClose(b);
  kernel().InjectFault("sys:syncfs", 1, EIO);
  EXPECT_NE(kernel().CommitDurabilityBatch(batch), errOK);
  EXPECT_TRUE(HiddenOnDisk(Path("a.zrq")));
  EXPECT_EQ(ListedAttributes(Path("a.zrq")) & FILE_ATTRIBUTE_HIDDEN,
            static_cast<tDWORD>(FILE_ATTRIBUTE_HIDDEN))
      << "the batch is over: reads see the disk";
  EXPECT_TRUE(HiddenOnDisk(Path("b.zrq")));
}

TEST_F(NativeBatchTest, ARemovedOrReplacedFileOfTheBatchIsLeftAlone) {
  const uint64_t batch = kernel().BeginDurabilityBatch();
  hOBJECT gone = Create(Path("gone.zrq"), true, "x");
  ASSERT_EQ(PropSetDword(gone, PROP_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL), errOK);
  ASSERT_EQ(PropSetBool(gone, pgOBJECT_DELETE_ON_CLOSE, 1), errOK);
  ASSERT_EQ(ObjClose(gone), errOK);
  hOBJECT swapped = Create(Path("swapped.zrq"), true, "y");
  ASSERT_EQ(PropSetDword(swapped, PROP_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL), errOK);
  ObjClose(swapped);
  // Another file, hidden, put at the name: not the batch's file, so not unhidden.
  ASSERT_EQ(::rename(Path("swapped.zrq").c_str(), Path("moved.zrq").c_str()), 0);
  { std::ofstream(Path("swapped.zrq")) << "other"; }
  {
    platform::OpenOptions o;
    o.access = platform::kAccessWrite;
    std::unique_ptr<platform::File> f;
    ASSERT_EQ(platform::File::Open(std::string_view(Path("swapped.zrq")),
                                   platform::PathKind::kFileName, o, &f),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(f->SetAttributes(FILE_ATTRIBUTE_HIDDEN), static_cast<DWORD>(ERROR_SUCCESS));
  }
  EXPECT_EQ(kernel().CommitDurabilityBatch(batch), errOK);
  struct stat st;
  EXPECT_NE(::lstat(Path("gone.zrq").c_str(), &st), 0);
  EXPECT_TRUE(HiddenOnDisk(Path("swapped.zrq")));
  EXPECT_TRUE(HiddenOnDisk(Path("moved.zrq"))) << "found by its name only";
}

TEST_F(NativeBatchTest, HidingAndUnhidingThroughTheEnumeratorOpensNoFileAndKeepsTheLastWord) {
  // The container hides its file when it opens it for writing and unhides it at its close,
  // through the folder enumerator; a writer may open it again. What the last set said is
  // what the commit leaves on the disk, and while the batch is open the disk stays hidden.
  struct Case {
    const char* name;
    std::vector<tDWORD> sets;
    bool hidden_after_commit;
  };
  const Case cases[] = {
      {"unhidden.zrq", {FILE_ATTRIBUTE_NORMAL}, false},
      {"hidden_unhidden.zrq", {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_NORMAL}, false},
      {"unhidden_hidden.zrq", {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_HIDDEN}, true},
  };
  const uint64_t batch = kernel().BeginDurabilityBatch();
  for (const Case& c : cases) {
    hOBJECT io = Create(Path(c.name), true, "data");
    ObjClose(io);
  }
  kernel().ClearFaults();  // counts calls from here
  for (const Case& c : cases) {
    for (tDWORD a : c.sets) ASSERT_EQ(SetListedAttributes(Path(c.name), a), errOK) << c.name;
    EXPECT_EQ(ListedAttributes(Path(c.name)), c.hidden_after_commit
                                                  ? static_cast<tDWORD>(FILE_ATTRIBUTE_HIDDEN)
                                                  : static_cast<tDWORD>(FILE_ATTRIBUTE_NORMAL))
        << c.name;
  }
  EXPECT_EQ(kernel().CallCount("sys:open") + kernel().CallCount("sys:openat"), 0u);
  for (const Case& c : cases) EXPECT_TRUE(HiddenOnDisk(Path(c.name))) << c.name;
  // A file of no batch is set on the disk at once, hidden or not.
  { std::ofstream(Path("plain")) << "p"; }
  ASSERT_EQ(SetListedAttributes(Path("plain"), FILE_ATTRIBUTE_HIDDEN), errOK);
  EXPECT_TRUE(HiddenOnDisk(Path("plain")));
  ASSERT_EQ(SetListedAttributes(Path("plain"), FILE_ATTRIBUTE_NORMAL), errOK);
  EXPECT_FALSE(HiddenOnDisk(Path("plain")));

  ASSERT_EQ(kernel().CommitDurabilityBatch(batch), errOK);
  for (const Case& c : cases)
    EXPECT_EQ(HiddenOnDisk(Path(c.name)), c.hidden_after_commit) << c.name;
}

TEST_F(NativeBatchTest, AChangeRightAfterAReadOfTheAttributesReadsThemOnceUnlessAnOpenChangedThem) {
  // The container reads its attributes through the enumerator and sets them at once: one
  // read of the record (a regression test of the second read that the set made). When an
  // open of this process changed the file in between, the set reads the record again.
  const uint64_t batch = kernel().BeginDurabilityBatch();
  hOBJECT io = Create(Path("a.zrq"), true, "data");
  ObjClose(io);
  kernel().ClearFaults();  // counts calls from here
  ASSERT_EQ(ListedAttributes(Path("a.zrq")), static_cast<tDWORD>(FILE_ATTRIBUTE_HIDDEN));
  ASSERT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, FILE_ATTRIBUTE_NORMAL), errOK);
  EXPECT_EQ(kernel().CallCount("sys:lgetxattr"), 1u);
  EXPECT_TRUE(HiddenOnDisk(Path("a.zrq")));

  // Read as hidden on the disk; then another open unhides it there; the set that asks for
  // hidden must write it, not take the disk for already hidden.
  ASSERT_EQ(ListedAttributes(Path("a.zrq")), static_cast<tDWORD>(FILE_ATTRIBUTE_NORMAL));
  {
    platform::OpenOptions o;
    o.access = platform::kAccessNone;
    std::unique_ptr<platform::File> file;
    ASSERT_EQ(platform::File::Open(std::string_view(Path("a.zrq")), platform::PathKind::kFileName,
                                   o, &file),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(file->SetAttributes(FILE_ATTRIBUTE_NORMAL), static_cast<DWORD>(ERROR_SUCCESS));
  }
  ASSERT_FALSE(HiddenOnDisk(Path("a.zrq")));
  ASSERT_EQ(PropSetDword(ptr_, PROP_ATTRIBUTES, FILE_ATTRIBUTE_HIDDEN), errOK);
  EXPECT_TRUE(HiddenOnDisk(Path("a.zrq"))) << "while the batch is open";
  ASSERT_EQ(kernel().CommitDurabilityBatch(batch), errOK);
  EXPECT_TRUE(HiddenOnDisk(Path("a.zrq"))) << "as the last set said";
}

}  // namespace
}  // namespace hv::kernel
