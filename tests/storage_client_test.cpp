// The storage as a client uses it: the built module loaded into a fresh kernel, real files
// stored, opened, counted, restored and deleted through the storage's external methods.
#include <dirent.h>
#include <fcntl.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "container/value_names.h"
#include "platform/syscalls.h"
#include "tests/support/client_fixture.h"

namespace hv::testing {
namespace {

using Storage = hvq::StorageClient;

// Both times count 100 ns units and are whole seconds (13250000000 and 13300000000), with creation
// earlier than last write, so a restore that swapped the two would show.
constexpr tQWORD kCreation = 132500000000000000ULL;
constexpr tQWORD kLastWrite = 133000000000000000ULL;

// Each test gets two paths under tmp(): files/ for sources and restore targets, and store/ for the
// object files. SetUp creates only files/; the path of store/ is just handed to NewStorage by each
// test. The helpers wrap the client calls so that a test can compare three views of one operation:
// the call's result, the messages heard and the files on disk.
class StorageClientTest : public ClientTest {
 protected:
  std::string Files() { return tmp() + "/files"; }
  std::string Store() { return tmp() + "/store"; }
  std::string StoredPath(tQWORD id) { return Store() + "/" + ObjectFileName(id); }

  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_EQ(::mkdir(Files().c_str(), 0755), 0);
  }

  // A file of files/ with content, two named streams, an attribute and two times.
  std::string MakeRichFile(const std::string& name, const std::string& content) {
    std::string path = Files() + "/" + name;
    WriteFile(path, content);
    WriteStream(path, "alpha", "first stream");
    WriteStream(path, "beta", std::string(700, 'b'));
    // The 0 is in the position of the access time, which ExpectSameFile does not compare; the
    // creation and last write times given here are compared.
    SetMeta(path, FILE_ATTR_ARCHIVE, kCreation, 0, kLastWrite);
    return path;
  }

  // Stores the file at path through storage; the identifier, or 0 on failure (*result).
  tQWORD StoreFile(const Storage& s, const std::string& path, SerializableRecord* info = nullptr,
                   tERROR* result = nullptr, tPID restorer = 0) {
    hOBJECT io = OpenFile(path);
    // An EXPECT with an early return, because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_NE(io, nullptr) << path;
    if (io == nullptr) return 0;
    tQWORD id = 0;
    tERROR e = s.StoreObject(io, restorer, info, nullptr, &id);
    // The source is closed whether or not the store succeeded, and before the result is looked at,
    // so a failing store leaks no handle into the rest of the test.
    EXPECT_EQ(ObjClose(io), errOK);
    if (result != nullptr) {
      *result = e;
    } else {
      // Without a result pointer a failed store is a test failure; a caller that expects one must
      // pass the pointer and judge the error itself.
      EXPECT_EQ(e, errOK) << Err(e);
    }
    // The identifier is dropped on failure even if StoreObject wrote one, so a test that needs the
    // identifier of a failed store calls StoreObject directly.
    return HV_SUCCEEDED(e) ? id : 0;
  }

  // The object files of the store folder.
  std::vector<std::string> ObjectFiles() {
    std::vector<std::string> names;
    // A store folder that cannot be opened, such as one not yet created, gives an empty list, not
    // a failure.
    if (DIR* d = ::opendir(Store().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        // The length test comes first: it keeps n.size() - 4 from wrapping on short names such as
        // "." and leaves out a file named just ".zrq".
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".zrq") == 0) names.push_back(n);
      }
      ::closedir(d);
    }
    return names;
  }

  // The ASSERT leaves only this helper; the calling test goes on after an unreadable file.
  static void ExpectSameFile(const FileFacts& want, const std::string& path) {
    FileFacts got;
    ASSERT_TRUE(ReadFacts(path, &got)) << path;
    EXPECT_EQ(got.content, want.content) << path;
    EXPECT_EQ(got.attributes, want.attributes) << path;
    EXPECT_EQ(got.creation, want.creation) << path;
    EXPECT_EQ(got.last_write, want.last_write) << path;
    EXPECT_EQ(got.streams, want.streams) << path;
    EXPECT_EQ(got.security, want.security) << path;
  }

  tDWORD Count(const Storage& s, tDWORD type) {
    // A filler that no test expects as a count, so a GetCount that reports success without writing
    // its output is noticed.
    tDWORD n = 0xABABABAB;
    EXPECT_EQ(s.GetCount(&n, type), errOK) << type;
    return n;
  }

  // Builds the expected form of a message that carries a record and no context. Comparing whole
  // messages this way also checks the record's size, not only the identifier and the result.
  static SeenMessage Event(tDWORD id, tQWORD object, tERROR result) {
    return SeenMessage{id, true, object, result, SIZE_RECORD, nullptr};
  }
};

// The raw bytes of the value in memory order, which is how the container's named values are
// compared: on a little-endian machine 1 becomes 01 followed by seven zero bytes.
std::string Bytes8(tQWORD v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string Bytes4(tDWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST_F(StorageClientTest, AFileIsStoredWithItsRecordRestoredUnderBothNamesAndDeleted) {
  Storage s = Client(NewStorage(Store()));
  ASSERT_TRUE(s.valid());
  std::string content(5000, '\0');
  // Since 7 is odd, the low byte runs through all 256 values every 256 bytes (3, 10, 17, ...), so
  // the content includes zero bytes, line ends and bytes above 127.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  const std::string path = MakeRichFile("report.doc", content);
  FileFacts original;
  ASSERT_TRUE(ReadFacts(path, &original));
  // Makes sure that both streams really are on the source; otherwise the later comparisons could
  // pass with no streams on either side.
  ASSERT_EQ(original.streams.size(), 2u);

  InfoRecord info = MakeInfo(0x1122334455667788ULL, "found by scan");
  Listen(s.object());
  const tQWORD id = StoreFile(s, path, info.record());
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(Exists(StoredPath(id)));

  // The container: the identifier first, the restorer's values, then the storage's own.
  hOBJECT c = nullptr;
  InfoRecord back = MakeInfo(0, "");
  ASSERT_EQ(s.GetObject(&c, id, false, back.record()), errOK);
  EXPECT_EQ(back.cookie, info.cookie);
  EXPECT_STREQ(back.note, info.note);
  std::vector<std::string> names = NamedPropNames(c);
  // One identifier and three storage values make four, so five names mean that the restorer wrote
  // at least one of its own. It also keeps names.end() - 3 within the list.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names.front(), cNP_HV_ID);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{cNP_HV_RESTORER_PID, cNP_HV_INFO, cNP_HV_STORE_TIME}));
  EXPECT_EQ(NamedProp(c, cNP_HV_ID), Bytes8(id));
  EXPECT_EQ(NamedProp(c, cNP_HV_RESTORER_PID), Bytes4(PID_HV));
  EXPECT_EQ(NamedProp(c, cNP_HV_STORE_TIME).size(), 8u);
  EXPECT_EQ(ObjClose(c), errOK);

  // Restored where it was, after the original is gone, and under another name.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(s.RestoreObject(id), errOK);
  ExpectSameFile(original, path);
  const std::string other = Files() + "/copy.doc";
  const std::u16string other16 = U16(other);
  ASSERT_EQ(s.RestoreObject(id, other16.c_str()), errOK);
  ExpectSameFile(original, other);
  // An existing target is replaced only when asked.
  WriteFile(other, "something else");
  // The refusal must also leave the target alone, so its content is read back before the same call
  // is made with the flag set to 1.
  EXPECT_TRUE(HV_FAILED(s.RestoreObject(id, other16.c_str(), 0)));
  FileFacts kept;
  ASSERT_TRUE(ReadFacts(other, &kept));
  EXPECT_EQ(kept.content, "something else");
  ASSERT_EQ(s.RestoreObject(id, other16.c_str(), 1), errOK);
  ExpectSameFile(original, other);
  EXPECT_TRUE(Exists(StoredPath(id)));  // restoring leaves the object stored

  // Drops what the store and the restores announced, so that the list compared below holds the
  // delete alone.
  TakeMessages();
  ASSERT_EQ(s.DeleteObject(id), errOK);
  EXPECT_FALSE(Exists(StoredPath(id)));
  EXPECT_EQ(TakeMessages(), (std::vector<SeenMessage>{Event(msg_OBJECT_DELETING, id, errOK)}));
  // A failed lookup must also set the output handle to null, and not leave there the handle closed
  // earlier.
  EXPECT_TRUE(HV_FAILED(s.GetObject(&c, id)));
  EXPECT_EQ(c, nullptr);
  // A second delete finds nothing and says nothing.
  EXPECT_TRUE(HV_FAILED(s.DeleteObject(id)));
  EXPECT_TRUE(TakeMessages().empty());
}

TEST_F(StorageClientTest, EveryMessageOfAStoreAnUpdateARestoreAndADeleteInOrder) {
  Storage s = Client(NewStorage(Store()));
  const std::string path = MakeRichFile("a.bin", "payload");
  Listen(s.object());
  InfoRecord info = MakeInfo(1, "one");
  const tQWORD id = StoreFile(s, path, info.record());
  ASSERT_NE(id, 0u);
  InfoRecord info2 = MakeInfo(2, "two");
  ASSERT_EQ(s.UpdateObjectInfo(id, info2.record()), errOK);
  ASSERT_EQ(s.RestoreObject(id, U16(Files() + "/b.bin").c_str()), errOK);
  ASSERT_EQ(s.DeleteObject(id), errOK);

  std::vector<SeenMessage> seen = TakeMessages();
  // Forwarded object-life messages carry the container as context; the storage's own none.
  for (SeenMessage& m : seen) {
    // The context is a pointer that differs from run to run, so it is checked for being set and
    // then cleared; after that the whole list can be compared with fixed values.
    if (m.id == msg_OBJECT_CHANGED) {
      EXPECT_NE(m.ctx, nullptr);
      EXPECT_FALSE(m.record);
      m.ctx = nullptr;
    }
  }
  const SeenMessage changed{msg_OBJECT_CHANGED, false, 0, 0, 0, nullptr};
  EXPECT_EQ(seen, (std::vector<SeenMessage>{
                      changed,
                      Event(msg_HV_STORED, id, errOK),  // the new container closed
                      changed,
                      Event(msg_HV_INFO_UPDATED, id, errOK),  // rewritten record
                      Event(msg_HV_RESTORED, id, errOK),      // read only: no change
                      Event(msg_OBJECT_DELETING, id, errOK),
                  }));
  hOBJECT c = nullptr;
  EXPECT_TRUE(HV_FAILED(s.GetObject(&c, id)));
}

// The limit is 100 bytes and inclusive: 101 is refused, 100 is stored. It applies to each source,
// not to the sum, since the 60-byte file is still accepted after the 100-byte one. The total, in
// contrast, adds up the sizes of the object files on disk, which is why it is compared with stat
// and not with the source sizes.
TEST_F(StorageClientTest, TheSizeLimitRefusesLargerSourcesAndTheTotalFollowsStoresAndDeletes) {
  Storage s = Client(NewStorage(Store(), 100));
  const std::string big = Files() + "/big", fits = Files() + "/fits", fits2 = Files() + "/fits2";
  WriteFile(big, std::string(101, 'x'));
  WriteFile(fits, std::string(100, 'y'));
  WriteFile(fits2, std::string(60, 'z'));
  Listen(s.object());

  hOBJECT io = OpenFile(big);
  tQWORD id = 0xDEAD;
  // Not a real handle, only a marker to compare with after the call; it must never be used or
  // closed.
  hOBJECT out = reinterpret_cast<hOBJECT>(0x1);
  EXPECT_EQ(s.StoreObject(io, 0, nullptr, &out, &id), ERR_STORAGE_FULL);
  EXPECT_EQ(id, 0xDEADu);  // outputs untouched
  EXPECT_EQ(out, reinterpret_cast<hOBJECT>(0x1));
  ObjClose(io);
  EXPECT_TRUE(ObjectFiles().empty());
  EXPECT_TRUE(TakeMessages().empty());
  EXPECT_EQ(Count(s, cCOUNT_TOTAL_SIZE), 0u);

  const tQWORD a = StoreFile(s, fits);
  ASSERT_NE(a, 0u);
  struct stat st;
  ASSERT_EQ(::stat(StoredPath(a).c_str(), &st), 0);
  const tDWORD size_a = static_cast<tDWORD>(st.st_size);
  EXPECT_EQ(Count(s, cCOUNT_TOTAL_SIZE), size_a);
  const tQWORD b = StoreFile(s, fits2);
  ASSERT_NE(b, 0u);
  ASSERT_EQ(::stat(StoredPath(b).c_str(), &st), 0);
  const tDWORD size_b = static_cast<tDWORD>(st.st_size);
  EXPECT_EQ(Count(s, cCOUNT_TOTAL_SIZE), size_a + size_b);
  EXPECT_EQ(Count(s, cCOUNT_TOTAL), 2u);
  ASSERT_EQ(s.DeleteObject(a), errOK);
  EXPECT_EQ(Count(s, cCOUNT_TOTAL_SIZE), size_b);
  EXPECT_EQ(Count(s, cCOUNT_TOTAL), 1u);  // the delete made the count start again
  // The running total agrees with a fresh count of the folder.
  EXPECT_EQ(Count(s, cCOUNT_TOTAL_SIZE | cCOUNT_REFRESH), size_b);
}

// Object files of the store folder look 2.5 GiB larger to the kernel while it is set.
std::atomic<bool> g_fake_sizes{false};
// Must be set before FakeFstatat is put into the syscall table, because the fake calls through it.
int (*g_real_fstatat)(int, const char*, struct stat*, int) = nullptr;
int FakeFstatat(int dirfd, const char* path, struct stat* st, int flags) {
  int r = g_real_fstatat(dirfd, path, st, flags);
  size_t n = std::strlen(path);
  // Adds 2684354560 bytes to each object file. One file stays below 4 GiB, two reach 5 GiB, so
  // only the sum passes the 32-bit range; cut to 32 bits it would look like a plausible total of
  // about 1 GiB.
  if (r == 0 && g_fake_sizes && n > 4 && std::strcmp(path + n - 4, ".zrq") == 0)
    st->st_size += (5LL << 30) / 2;
  return r;
}

TEST_F(StorageClientTest, TheTotalSizeAnswersAllOnesFromFourGibibytesOn) {
  Storage s = Client(NewStorage(Store()));
  WriteFile(Files() + "/one", "1");
  WriteFile(Files() + "/two", "22");
  ASSERT_NE(StoreFile(s, Files() + "/one"), 0u);
  ASSERT_NE(StoreFile(s, Files() + "/two"), 0u);
  const tDWORD real_total = Count(s, cCOUNT_TOTAL_SIZE | cCOUNT_REFRESH);
  EXPECT_GT(real_total, 0u);
  // Shows that the real files are tiny, so the all-ones answer further down can come only from the
  // faked sizes.
  EXPECT_LT(real_total, 0x10000u);

  g_real_fstatat = platform::syscalls().fstatat;
  platform::syscalls().fstatat = FakeFstatat;
  g_fake_sizes = true;
  // Between installing the fake and removing it there is no ASSERT in the test body, which could
  // return early and leave the fake in the table for later tests.
  const tDWORD faked = Count(s, cCOUNT_TOTAL_SIZE | cCOUNT_REFRESH);
  const tDWORD files = Count(s, cCOUNT_TOTAL);
  g_fake_sizes = false;
  platform::syscalls().fstatat = g_real_fstatat;
  EXPECT_EQ(faked, 0xFFFFFFFFu);
  EXPECT_EQ(files, 2u);
  // The all-ones answer must not stick: a refresh with the real sizes gives the first total again.
  EXPECT_EQ(Count(s, cCOUNT_TOTAL_SIZE | cCOUNT_REFRESH), real_total);
}

TEST_F(StorageClientTest, StoringTheSameFileTwiceFailsAndLeavesTheStoredObjectAsItWas) {
  Storage s = Client(NewStorage(Store()));
  const std::string path = MakeRichFile("twice.txt", "the same bytes");
  InfoRecord info = MakeInfo(7, "first");
  const tQWORD id = StoreFile(s, path, info.record());
  ASSERT_NE(id, 0u);
  FileFacts before;
  ASSERT_TRUE(ReadFacts(StoredPath(id), &before));

  Listen(s.object());
  InfoRecord info2 = MakeInfo(8, "second");
  tERROR second = errOK;
  // Passing &second keeps StoreFile from reporting the expected failure. Its return value is 0
  // here, so the checks below use the identifier of the first store.
  StoreFile(s, path, info2.record(), &second);
  EXPECT_EQ(second, ERR_ALREADY_EXISTS) << Err(second);
  std::vector<SeenMessage> seen = TakeMessages();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), Event(msg_HV_STORED, id, second));
  // A failed store that cleaned up after itself by identifier would remove the earlier object, as
  // both share one file name; no deletion may be announced.
  for (const SeenMessage& m : seen) EXPECT_NE(m.id, msg_OBJECT_DELETING) << m;

  FileFacts after;
  ASSERT_TRUE(ReadFacts(StoredPath(id), &after));
  EXPECT_EQ(after.content, before.content);
  InfoRecord back = MakeInfo(0, "");
  // With a null handle only the record is asked for, so there is no container to close.
  ASSERT_EQ(s.GetObject(nullptr, id, false, back.record()), errOK);
  EXPECT_EQ(back.cookie, 7u);
}

TEST_F(StorageClientTest, ARestorerThatHandlesTheRecordLeavesNoInfoAndRestoresThroughItself) {
  Storage s = Client(NewStorage(Store()));
  const std::string path = MakeRichFile("handled.txt", "handled content");
  FileFacts original;
  ASSERT_TRUE(ReadFacts(path, &original));
  // The mode has to be set before the store, since it governs how the test restorer treats the
  // record passed there.
  SetTestRestorerMode(TestRestorerMode::kInfoHandled);
  InfoRecord info = MakeInfo(3, "three");
  const tQWORD id = StoreFile(s, path, info.record(), nullptr, kTestRestorerPid);
  ASSERT_NE(id, 0u);

  hOBJECT c = nullptr;
  ASSERT_EQ(s.GetObject(&c, id), errOK);
  std::vector<std::string> names = NamedPropNames(c);
  EXPECT_EQ(names.front(), cNP_HV_ID);
  EXPECT_EQ(names.back(), cNP_HV_RESTORER_PID);
  EXPECT_EQ(NamedProp(c, cNP_HV_INFO), "<absent>");
  EXPECT_EQ(NamedProp(c, cNP_HV_STORE_TIME), "<absent>");
  EXPECT_EQ(NamedProp(c, cNP_HV_RESTORER_PID), Bytes4(kTestRestorerPid));
  EXPECT_EQ(ObjClose(c), errOK);

  const std::string target = Files() + "/handled.out";
  // No restorer is named in this call; the stored object alone leads to the one that captured it.
  ASSERT_EQ(s.RestoreObject(id, U16(target).c_str()), errOK);
  EXPECT_EQ(TestRestorerCalls(), 1);
  ExpectSameFile(original, target);
}

TEST_F(StorageClientTest, AStoreWithoutARecordWritesNoStoreTime) {
  Storage s = Client(NewStorage(Store()));
  const tQWORD id = StoreFile(s, MakeRichFile("plain.txt", "plain"));
  ASSERT_NE(id, 0u);
  hOBJECT c = nullptr;
  ASSERT_EQ(s.GetObject(&c, id), errOK);
  EXPECT_EQ(NamedPropNames(c).back(), cNP_HV_RESTORER_PID);
  EXPECT_EQ(NamedProp(c, cNP_HV_STORE_TIME), "<absent>");
  EXPECT_EQ(ObjClose(c), errOK);
  InfoRecord back = MakeInfo(0, "");
  EXPECT_TRUE(HV_FAILED(s.GetObject(nullptr, id, false, back.record())));  // no record to give back
}

TEST_F(StorageClientTest, AFailedCaptureLeavesNoFileAndIsAnnouncedAsTheDeletionOfItsIdentifier) {
  Storage s = Client(NewStorage(Store()));
  const std::string path = MakeRichFile("fails.txt", "never stored");
  Listen(s.object());
  SetTestRestorerMode(TestRestorerMode::kCaptureFails);
  hOBJECT io = OpenFile(path);
  tQWORD id = 0;
  hOBJECT out = nullptr;
  EXPECT_EQ(s.StoreObject(io, kTestRestorerPid, nullptr, &out, &id), ERR_READ_FAILED);
  ObjClose(io);
  EXPECT_NE(id, 0u);  // the identifier was computed before the capture
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(ObjectFiles().empty());

  std::vector<SeenMessage> seen = TakeMessages();
  ASSERT_GE(seen.size(), 2u);
  // Two messages frame the failure: the container announces the removal of its file with errOK, as
  // the removal itself worked, and the storage then announces the store with the capture's error.
  EXPECT_EQ(seen.front().id, msg_OBJECT_DELETING);
  EXPECT_TRUE(seen.front().record);
  EXPECT_EQ(seen.front().object, id);
  EXPECT_EQ(seen.front().result, errOK);
  EXPECT_NE(seen.front().ctx, nullptr);  // the container that removed its file
  EXPECT_EQ(seen.back(), Event(msg_HV_STORED, id, ERR_READ_FAILED));
  tDWORD n = 0;
  EXPECT_EQ(s.GetCount(&n, cCOUNT_TOTAL), errOK);
  EXPECT_EQ(n, 0u);
}

TEST_F(StorageClientTest, AContainerOfTheModuleIsCopiedUnderItsOwnName) {
  Storage a = Client(NewStorage(Store()));
  const std::string second = tmp() + "/second";
  Storage b = Client(NewStorage(second, 1 << 20));
  const tQWORD id = StoreFile(a, MakeRichFile("direct.txt", "copied as it is"));
  ASSERT_NE(id, 0u);

  // Copied byte for byte, without a restorer.
  hOBJECT source = nullptr;
  ASSERT_EQ(a.GetObject(&source, id), errOK);
  Listen(b.object());
  tQWORD copied = 0;
  EXPECT_EQ(b.StoreObject(source, 0, nullptr, nullptr, &copied), errOK);
  EXPECT_EQ(ObjClose(source), errOK);
  EXPECT_EQ(copied, id);
  FileFacts in_a, in_b;
  ASSERT_TRUE(ReadFacts(StoredPath(id), &in_a));
  ASSERT_TRUE(ReadFacts(second + "/" + ObjectFileName(id), &in_b));
  EXPECT_EQ(in_b.content, in_a.content);
  // The single message shows that a plain copy changes nothing inside the container; the copy with
  // a record, further down, also announces the update of the record.
  EXPECT_EQ(TakeMessages(), (std::vector<SeenMessage>{Event(msg_HV_STORED, id, errOK)}));

  // Copied again with a record: the copy is replaced and the record written into it.
  ASSERT_EQ(a.GetObject(&source, id), errOK);
  InfoRecord info = MakeInfo(99, "added on copy");
  copied = 0;
  EXPECT_EQ(b.StoreObject(source, 0, info.record(), nullptr, &copied), errOK);
  EXPECT_EQ(ObjClose(source), errOK);
  EXPECT_EQ(copied, id);
  std::vector<SeenMessage> seen = TakeMessages();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), Event(msg_HV_STORED, id, errOK));
  // As the stored message is the last one, finding the update anywhere in the list proves that the
  // record was written before the store was announced.
  EXPECT_NE(std::find(seen.begin(), seen.end(), Event(msg_HV_INFO_UPDATED, id, errOK)), seen.end());

  InfoRecord back = MakeInfo(0, "");
  ASSERT_EQ(b.GetObject(nullptr, id, false, back.record()), errOK);
  EXPECT_EQ(back.cookie, 99u);
  FileFacts restored;
  const std::string target = tmp() + "/files/direct.out";
  ASSERT_EQ(b.RestoreObject(id, U16(target).c_str()), errOK);
  ASSERT_TRUE(ReadFacts(target, &restored));
  EXPECT_EQ(restored.content, "copied as it is");
  struct stat st;
  ASSERT_EQ(::stat((second + "/" + ObjectFileName(id)).c_str(), &st), 0);
  // The replaced copy must be counted once: after two stores under one identifier the total equals
  // the size of the single file.
  EXPECT_EQ(Count(b, cCOUNT_TOTAL_SIZE), static_cast<tDWORD>(st.st_size));

  // A container whose file name names no identifier is refused, and nothing is announced.
  hOBJECT bad = nullptr;
  // The container is built by hand: its name, modes and key are set between ObjCreate and
  // ObjCreateDone, so everything but the file name can pass for a container of the module.
  ASSERT_EQ(ObjCreate(root(), &bad, IID_POSIO_SP, PID_HV, 0), errOK);
  const tBYTE key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(PropSetStr(bad, nullptr, PROP_FULL_NAME, (Files() + "/not-an-object.zrq").c_str(), 0,
                       CP_NARROW),
            errOK);
  ASSERT_EQ(PropSetDword(bad, PROP_OPEN_MODE, 0x72), errOK);
  ASSERT_EQ(PropSetDword(bad, PROP_ACCESS_MODE, ACCESS_READ_WRITE), errOK);
  ASSERT_EQ(PropSet(bad, nullptr, PROP_SCRAMBLE_KEY, key, sizeof(key)), errOK);
  ASSERT_EQ(ObjCreateDone(bad), errOK);
  // Drops whatever creating this container may have announced, so the empty list below speaks for
  // the refused store only.
  TakeMessages();
  tQWORD none = 0xFEED;
  EXPECT_EQ(b.StoreObject(bad, 0, nullptr, nullptr, &none), ERR_NOT_MATCHED);
  // This refusal clears the identifier to 0, unlike the one for size, which leaves the caller's
  // value as it was.
  EXPECT_EQ(none, 0u);
  EXPECT_TRUE(TakeMessages().empty());
  EXPECT_EQ(ObjClose(bad), errOK);
}

}  // namespace
}  // namespace hv::testing
