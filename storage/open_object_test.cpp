// Opening stored objects by identifier and by index, over real container files.
#include "storage/open_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "storage/recount.h"
#include "storage/scramble_key.h"
#include "storage/storage_event_record.h"
#include "storage/storage_test_fixture.h"

namespace hv {
namespace {

// Gives each test one storage from the base fixture, with helpers that write real containers into
// its folder and read them back.
class OpenObjectTest : public hv::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage_ = NewStorage();
  }
  void TearDown() override {
    // The storage is closed before the base fixture is taken down, and a null one is passed over
    // in case SetUp did not get that far.
    if (storage_ != nullptr) ObjClose(storage_);
    StorageTest::TearDown();
  }

  static const PosIoSpTable& Container(hOBJECT c) { return *ObjTable<PosIoSpTable>(c); }

  // Stores object id as a new container with data and, if given, an information record of
  // (record_id, record_result) serialised by the host.
  void Store(tQWORD id, const std::string& data, const StorageEventRecord* record = nullptr) {
    hOBJECT c = nullptr;
    // Existing 0 with writable 1 creates the file, so storing an identifier twice stops here with
    // a failure.
    ASSERT_EQ(iGetObject(storage_, &c, id, 0, 1, nullptr), errOK);
    ASSERT_NE(c, nullptr);
    tDWORD n = 0;
    EXPECT_EQ(Container(c).SeekWrite(c, &n, 0, data.data(), static_cast<tDWORD>(data.size())),
              errOK);
    if (record != nullptr) {
      tDWORD size = 0;
      hOBJECT r = root();
      // The first Serialize has no buffer and only reports the size; the second fills a vector of
      // exactly that size.
      ASSERT_EQ(Root(r)->Serialize(r, record, RECORD_TYPE_BASE, nullptr, 0, &size, 3), errOK);
      std::vector<unsigned char> bytes(size);
      ASSERT_EQ(Root(r)->Serialize(r, record, RECORD_TYPE_BASE, bytes.data(), size, &size, 3),
                errOK);
      EXPECT_EQ(Container(c).SetNamedProp(c, nullptr, cNP_HV_INFO, bytes.data(), size), errOK);
    }
    // The file is hidden while its container is open for writing. Closing it here is what makes
    // the object visible to the index walk.
    EXPECT_EQ(ObjClose(c), errOK);
  }

  // The data region of an open container.
  std::string DataOf(hOBJECT c) {
    char buffer[256] = {};
    tDWORD n = 0;
    // At most 256 bytes come back, so test data has to stay shorter than that to be compared
    // whole.
    Container(c).SeekRead(c, &n, 0, buffer, sizeof(buffer));
    return std::string(buffer, n);
  }

  // The trace lines of the storage's operations taken since the last call.
  std::vector<std::string> StorageLines() {
    std::vector<std::string> out;
    // Taking the lines also empties the trace, so each call sees only what was traced after the
    // one before. Lines without the storage's method prefix are dropped.
    for (const std::string& line : TraceTexts())
      if (line.find(" HVStorage::") != std::string::npos) out.push_back(line);
    return out;
  }

  hOBJECT storage_ = nullptr;
};

// Runs the four combinations of out and info, since each output decides on its own whether the
// container stays open and whether the record is read.
TEST_F(OpenObjectTest, GetObjectOpensAPresentObjectWithOrWithoutOutputs) {
  ScopedStorageEvent info(0x77, ERR_FAILED);
  Store(5, "five", info.record());
  const HVStorageTable& m = Methods(storage_);
  // Taken after Store has closed its container, so any later surplus comes from the call under
  // test.
  const size_t objects = kernel().LiveObjects();

  const struct {
    bool out;
    bool record;
  } cases[] = {{true, false}, {false, false}, {false, true}, {true, true}};
  for (const auto& c : cases) {
    // A non-null start value shows that the call itself wrote the pointer.
    hOBJECT container = reinterpret_cast<hOBJECT>(0x1);
    ScopedStorageEvent read_back(0, errOK);
    EXPECT_EQ(m.GetObject(storage_, c.out ? &container : nullptr, 5, 0,
                          c.record ? read_back.record() : nullptr),
              errOK)
        << c.out << c.record;
    if (c.record) {
      EXPECT_EQ(read_back.record()->id, 0x77u);
      EXPECT_EQ(read_back.record()->result, ERR_FAILED);
    }
    if (c.out) {
      ASSERT_NE(container, nullptr);
      EXPECT_GT(kernel().LiveObjects(), objects) << "the container is open";
      EXPECT_EQ(DataOf(container), "five");
      EXPECT_EQ(ObjGetParent(container), storage_);
      ObjClose(container);
    }
    EXPECT_EQ(kernel().LiveObjects(), objects) << "no container is left open";
  }
  EXPECT_EQ(AttributesOf(ObjectFileName(5)) & FILE_ATTR_HIDDEN, 0u);
}

// Covers two failures at different depths: a missing file stops at ObjCreateDone, a missing record
// only after the container is open. Both must close the container and null the pointer.
TEST_F(OpenObjectTest, GetObjectOfAMissingObjectOrRecordFailsAndClosesTheContainer) {
  Store(6, "no record");
  const HVStorageTable& m = Methods(storage_);
  const size_t objects = kernel().LiveObjects();
  // Drops the lines that Store left, so that the comparison below sees one call only.
  TraceTexts();

  hOBJECT container = reinterpret_cast<hOBJECT>(0x1);
  const tERROR missing = m.GetObject(storage_, &container, 7, 0, nullptr);
  EXPECT_EQ(missing, ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(container, nullptr);
  // Taken before the second call, which would otherwise add its own four lines. The iGetObject
  // pair sits inside the GetObject pair.
  const std::vector<std::string> lines = StorageLines();
  EXPECT_EQ(m.GetObject(storage_, nullptr, 7, 0, nullptr), missing);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "hv\tEnter HVStorage::GetObject, id = 7", "hv\tEnter HVStorage::iGetObject, id = 7",
                "hv\tLeave HVStorage::iGetObject, id = 7, res = " + Err(missing),
                "hv\tLeave HVStorage::GetObject, id = 7, res = " + Err(missing)}));

  // The object is there, but it was stored without an information record.
  container = reinterpret_cast<hOBJECT>(0x1);
  ScopedStorageEvent info(1, errOK);
  EXPECT_EQ(m.GetObject(storage_, &container, 6, 0, info.record()), ERR_NOT_FOUND);
  EXPECT_EQ(container, nullptr);
  // The record keeps its starting id of 1, because the value is missing before Deserialize is
  // reached.
  EXPECT_EQ(info.record()->id, 1u);
  EXPECT_EQ(kernel().LiveObjects(), objects);
  // The data region begins at byte 64 and "no record" is 9 bytes long, so the file still has 73
  // bytes.
  EXPECT_EQ(ContentOf(ObjectFileName(6)).size(), 64u + 9u) << "a read open changes nothing";
}

// Checks the configuration from both sides: the scrambled bytes in the file, then the properties
// read back from open containers.
TEST_F(OpenObjectTest, ContainersAreOpenedInTheFolderWithTheModesAndTheModulesKey) {
  Store(0xAB, "scrambled data");
  const std::string file = ContentOf(ObjectFileName(0xAB));
  ASSERT_GE(file.size(), 64u + 14u);
  std::string plain = file.substr(64, 14);
  // The 8-byte key repeats along the data, so byte 9, for example, is XORed with key byte 1.
  for (size_t p = 0; p < plain.size(); ++p)
    plain[p] = static_cast<char>(plain[p] ^ kScrambleKey[p % 8]);
  EXPECT_EQ(plain, "scrambled data")
      << "the data region is XORed with the module's key by position";

  // The last row creates its file and so needs an identifier that is not stored yet; the first two
  // open the one stored above.
  const struct {
    tBOOL existing;
    tBOOL writable;
    tQWORD id;
    tDWORD open_mode;
    tDWORD access_mode;
  } cases[] = {
      {1, 0, 0xAB, 0x41, 1},
      {1, 1, 0xAB, 0x71, 3},
      {0, 1, 0xAC, 0x72, 3},
  };
  for (const auto& c : cases) {
    hOBJECT container = nullptr;
    ASSERT_EQ(iGetObject(storage_, &container, c.id, c.existing, c.writable, nullptr), errOK);
    EXPECT_EQ(TextProp(container, PROP_PATH), tmp());
    EXPECT_EQ(TextProp(container, PROP_NAME), ObjectFileName(c.id));
    EXPECT_EQ(PropGetDword(container, PROP_OPEN_MODE), c.open_mode);
    EXPECT_EQ(PropGetDword(container, PROP_ACCESS_MODE), c.access_mode);
    EXPECT_EQ(PropGetDword(container, PROP_SCRAMBLE_MODE), SCRAMBLE_XOR);
    // The buffer is larger than the key, so the size that comes back proves that exactly 8 bytes
    // were set.
    tBYTE key[16] = {};
    tDWORD key_size = 0;
    EXPECT_EQ(PropGet(container, &key_size, PROP_SCRAMBLE_KEY, key, sizeof(key)), errOK);
    EXPECT_EQ(std::vector<tBYTE>(key, key + key_size),
              std::vector<tBYTE>(kScrambleKey, kScrambleKey + 8));
    EXPECT_EQ((AttributesOf(ObjectFileName(c.id)) & FILE_ATTR_HIDDEN) != 0, c.writable != 0)
        << "a container open for writing is hidden";
    ObjClose(container);
  }
  // A new object does not replace an existing one.
  hOBJECT again = nullptr;
  EXPECT_TRUE(HV_FAILED(iGetObject(storage_, &again, 0xAB, 0, 1, nullptr)));
  EXPECT_EQ(again, nullptr);
  // Neither the refused creation nor the writable open in the loop, which wrote nothing, has
  // changed the file.
  EXPECT_EQ(ContentOf(ObjectFileName(0xAB)), file);
}

TEST_F(OpenObjectTest, OnlyWritableOpensPrepareTheFolder) {
  Store(1, "x");
  // Store has already made a writable open, so the call counts must go back to zero before the
  // read open is checked.
  kernel().ClearFaults();
  ASSERT_EQ(iGetObject(storage_, nullptr, 1, 1, 0, nullptr), errOK);
  EXPECT_EQ(kernel().CallCount("PrepareFolder"), 0u);
  ASSERT_EQ(iGetObject(storage_, nullptr, 1, 1, 1, nullptr), errOK);
  EXPECT_EQ(kernel().CallCount("PrepareFolder"), 1u);
  // Its result is not used.
  kernel().InjectFault("PrepareFolder", 1, ERR_FAILED);
  EXPECT_EQ(iGetObject(storage_, nullptr, 1, 1, 1, nullptr), errOK);
}

// A read open does not prepare the folder and fails when it is gone, while a writable one has the
// host make it again before the file is created.
TEST_F(OpenObjectTest, AWritableOpenRemakesAFolderThatWentMissing) {
  const std::string folder = tmp() + "/store";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  hOBJECT s = NewStorage(folder);
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  EXPECT_TRUE(HV_FAILED(iGetObject(s, nullptr, 2, 1, 0, nullptr))) << "reading needs the file";
  hOBJECT c = nullptr;
  EXPECT_EQ(iGetObject(s, &c, 2, 0, 1, nullptr), errOK);
  if (c != nullptr) ObjClose(c);
  struct stat st;
  // Looks at the disk directly, so the test does not depend on the storage's own view of the
  // folder.
  EXPECT_EQ(::stat((folder + "/" + ObjectFileName(2)).c_str(), &st), 0);
  ObjClose(s);
}

// Fails the steps of an open one at a time and expects the same outcome: the injected result, a
// null pointer, no extra live object and one leave line.
TEST_F(OpenObjectTest, AFailingStepIsReturnedAndTheHalfBuiltContainerClosed) {
  ScopedStorageEvent info(3, errOK);
  // The object needs a record, as MemAlloc and Deserialize are reached only when one is read.
  Store(3, "three", info.record());
  const size_t objects = kernel().LiveObjects();
  TraceTexts();
  for (const char* op : {"ObjCreate", "LockEnter", "ExportToProp", "PropSetStr", "PropSetDword",
                         "PropSet", "ObjCreateDone", "MemAlloc", "Deserialize"}) {
    kernel().InjectFault(op, 1, ERR_NOT_READY);
    hOBJECT container = reinterpret_cast<hOBJECT>(0x1);
    ScopedStorageEvent read_back(0, errOK);
    // A read open is used because a writable one also enters the lock to prepare the folder, and a
    // failure there is passed over instead of returned.
    EXPECT_EQ(iGetObject(storage_, &container, 3, 1, 0, read_back.record()), ERR_NOT_READY) << op;
    EXPECT_EQ(container, nullptr) << op;
    EXPECT_EQ(kernel().LiveObjects(), objects) << op;
    EXPECT_EQ(TraceStarting("hv\tLeave HVStorage::iGetObject"),
              std::vector<std::string>{"hv\tLeave HVStorage::iGetObject, id = 3, res = " +
                                       Err(ERR_NOT_READY)})
        << op;
    // Removes this round's fault so that the next operation is the only one failing.
    kernel().ClearFaults();
  }
  EXPECT_EQ(iGetObject(storage_, nullptr, 3, 1, 0, nullptr), errOK) << "the object is still there";
}

// Adds a shorthand for index lookups that open nothing, which lets tests use plain files instead
// of containers.
class ByIndexTest : public OpenObjectTest {
 protected:
  // Sets the identifier to 0 first, so a value left from an earlier lookup cannot pass for a new
  // result.
  tERROR IdAt(tDWORD index, tQWORD* id) {
    *id = 0;
    return Methods(storage_).GetObjectByIndex(storage_, nullptr, id, index, 0, nullptr);
  }
};

// Moves through the indexes in mixed order, so the cursor is taken forwards, backwards, past the
// end and back from the lost marker.
TEST_F(ByIndexTest, IndexesCountVisibleFilesOnlyAndStartAgainAfterTheEnd) {
  // In the enumerator's (name) order: A, a hidden file, B, C.
  WriteFile(ObjectFileName(0xA), "a");
  // The hidden file is stepped over without raising the cursor, so it takes up no index.
  WriteFile(ObjectFileName(0xA1), "hidden", FILE_ATTR_HIDDEN);
  WriteFile(ObjectFileName(0xB), "b");
  WriteFile(ObjectFileName(0xC), "c");
  TraceTexts();
  tQWORD id = 0;
  // The cursor begins as a marker, so the walk resets, counts A as 0 and stops when B makes it 1.
  EXPECT_EQ(IdAt(1, &id), errOK);
  EXPECT_EQ(id, 0xBu);
  // Index 0 is below the cursor's 1, which forces a reset.
  EXPECT_EQ(IdAt(0, &id), errOK);
  EXPECT_EQ(id, 0xAu);
  EXPECT_EQ(IdAt(2, &id), errOK);
  EXPECT_EQ(id, 0xCu);
  EXPECT_EQ(IdAt(3, &id), ERR_END_OF_LIST) << "past the last visible file: Next's failure";
  EXPECT_EQ(StorageData(storage_)->m_nCursor, kCursorLost);
  // The lost marker set by the failure above makes this call reset without any help from the
  // caller.
  EXPECT_EQ(IdAt(0, &id), errOK);
  EXPECT_EQ(id, 0xAu);
  // Identifier-only calls open nothing.
  EXPECT_EQ(TraceStarting("hv\tEnter HVStorage::iGetObject").size(), 0u);
  // The check before this one emptied the trace, so only this call's two lines are compared.
  EXPECT_EQ(IdAt(2, &id), errOK);
  EXPECT_EQ(StorageLines(),
            (std::vector<std::string>{
                "hv\tEnter HVStorage::GetObjectByIndex, index = 2",
                "hv\tLeave HVStorage::GetObjectByIndex, index = 2, res = " + Err(errOK)}));
}

// Counts the enumerator's calls to show that a lookup goes on from the cursor and resets only for
// a smaller index.
TEST_F(ByIndexTest, TheEnumeratorMovesOnlyAsFarAsTheIndexNeeds) {
  for (tQWORD id = 1; id <= 4; ++id) WriteFile(ObjectFileName(id), "x");
  kernel().ClearFaults();
  const struct {
    tDWORD index;
    uint64_t resets;
    // From cursor 1, index 3 needs two steps and no reset. Index 2 is then smaller than 3, so it
    // costs a reset and three steps.
    uint64_t nexts;
  } steps[] = {
      {0, 1, 1},             // from a reset cursor
      {0, 0, 0},             // the same index again
      {1, 0, 1},             // the next one
      {3, 0, 2}, {2, 1, 3},  // a smaller index starts from the first file
  };
  for (const auto& step : steps) {
    tQWORD id = 0;
    EXPECT_EQ(IdAt(step.index, &id), errOK);
    // Identifiers start at 1 and indexes at 0, so index 3 must give identifier 4.
    EXPECT_EQ(id, step.index + 1);
    EXPECT_EQ(kernel().CallCount("Reset"), step.resets) << step.index;
    EXPECT_EQ(kernel().CallCount("Next"), step.nexts) << step.index;
    // Zeroes the counts, so each row states the cost of its own lookup and not a running total.
    kernel().ClearFaults();
  }
}

// The walk leaves out hidden and empty files, not odd names, so the unreadable name takes up an
// index and fails only when asked for.
TEST_F(ByIndexTest, ANameThatIsNotAnIdentifierFailsAtItsIndexOnly) {
  WriteFile(ObjectFileName(1), "1");
  WriteFile("000000000000000G.zrq", "not hexadecimal");  // sorts between the two
  WriteFile(ObjectFileName(0xA), "a");
  tQWORD id = 0;
  EXPECT_EQ(IdAt(1, &id), ERR_NOT_MATCHED);
  EXPECT_EQ(IdAt(0, &id), errOK);
  EXPECT_EQ(id, 1u);
  // The walk passes the odd name without parsing it, since only the file at the requested index
  // has its name read.
  EXPECT_EQ(IdAt(2, &id), errOK);
  EXPECT_EQ(id, 0xAu);
  hOBJECT container = reinterpret_cast<hOBJECT>(0x1);
  EXPECT_EQ(Methods(storage_).GetObjectByIndex(storage_, &container, nullptr, 1, 0, nullptr),
            ERR_NOT_MATCHED);
  // The pointer was nulled before the walk, and the name failed before any container was made.
  EXPECT_EQ(container, nullptr) << "nothing is opened";
}

// Follows one enumerator while files turn hidden and visible again, which shows what a cursor in
// mid-listing does and does not notice.
TEST_F(ByIndexTest, OpensTheObjectAtTheIndexAndSkipsOneOpenForWriting) {
  ScopedStorageEvent info_a(0xA0, errOK), info_b(0xB0, ERR_FAILED);
  Store(0xA, "A", info_a.record());
  Store(0xB, "B", info_b.record());
  const HVStorageTable& m = Methods(storage_);

  // While A is open for writing its file is hidden: the walk does not count it.
  hOBJECT held = nullptr;
  ASSERT_EQ(m.GetObject(storage_, &held, 0xA, 1, nullptr), errOK);
  hOBJECT other = nullptr;
  tQWORD id = 0;
  ScopedStorageEvent read_back(0, errOK);
  // With A hidden, B is the first counted file and gets index 0, so the cursor stands at 0 on B.
  ASSERT_EQ(m.GetObjectByIndex(storage_, &other, &id, 0, 1, read_back.record()), errOK);
  EXPECT_EQ(id, 0xBu);
  EXPECT_EQ(DataOf(other), "B");
  EXPECT_EQ(read_back.record()->id, 0xB0u);
  EXPECT_EQ(read_back.record()->result, ERR_FAILED);
  EXPECT_EQ(PropGetDword(other, PROP_ACCESS_MODE), 3u);
  ObjClose(other);
  ObjClose(held);

  // A smaller index than the cursor's starts again from the first file, visible again.
  ASSERT_EQ(m.GetObjectByIndex(storage_, nullptr, &id, 1, 0, nullptr), ERR_END_OF_LIST);
  // The failed step marked the cursor lost, so this call resets and now finds A at index 0.
  ASSERT_EQ(m.GetObjectByIndex(storage_, &other, &id, 0, 0, read_back.record()), errOK);
  EXPECT_EQ(id, 0xAu);
  EXPECT_EQ(DataOf(other), "A");
  EXPECT_EQ(read_back.record()->id, 0xA0u);
  EXPECT_EQ(PropGetDword(other, PROP_ACCESS_MODE), 1u);
  ObjClose(other);

  // With only the record given, the object is opened to read it and closed again.
  const size_t objects = kernel().LiveObjects();
  // Goes on one step from A at cursor 0 and reaches B, this time as index 1.
  EXPECT_EQ(m.GetObjectByIndex(storage_, nullptr, nullptr, 1, 0, read_back.record()), errOK);
  EXPECT_EQ(read_back.record()->id, 0xB0u);
  EXPECT_EQ(kernel().LiveObjects(), objects);
}

// Separates calls refused by the argument checks, which leave the enumerator alone, from one that
// fails during the walk.
TEST_F(ByIndexTest, ArgumentsAreCheckedBeforeTheStorageIsTouched) {
  WriteFile(ObjectFileName(1), "1");
  const HVStorageTable& m = Methods(storage_);
  TraceTexts();
  EXPECT_EQ(m.GetObjectByIndex(storage_, nullptr, nullptr, 0, 0, nullptr), ERR_INVALID_PARAMETER);
  tQWORD id = 0;
  // These are the markers -2 and -1 read as unsigned values; accepting one would make it equal to
  // a cursor that has no position.
  for (tDWORD marker : {0xFFFFFFFEu, 0xFFFFFFFFu})
    EXPECT_EQ(m.GetObjectByIndex(storage_, nullptr, &id, marker, 0, nullptr), ERR_INVALID_PARAMETER)
        << marker;
  EXPECT_EQ(TraceStarting("hv\tLeave").size(), 0u) << "refused calls trace their entry only";
  EXPECT_EQ(StorageData(storage_)->m_nCursor, kCursorReset) << "the enumerator was not moved";

  // A failure after the checks leaves the out container null.
  hOBJECT container = reinterpret_cast<hOBJECT>(0x1);
  // One visible file against index 5: the walk counts it as 0 and fails on the next step, after
  // the pointer has been nulled.
  EXPECT_EQ(m.GetObjectByIndex(storage_, &container, nullptr, 5, 0, nullptr), ERR_END_OF_LIST);
  EXPECT_EQ(container, nullptr);
}

// Four threads share one storage, mixing index walks, opens by identifier, recounts and reads of
// the folder path. Each checks its own answer, so a cursor out of step with the enumerator would
// show as a wrong object.
TEST_F(ByIndexTest, ThreadsOpeningAndRecountingOneStorageAgree) {
  constexpr tQWORD kObjects = 6;
  // Identifier and length both follow from the index: index 2 is identifier 0x33 and holds "xxx",
  // so any mismatch can be told from the index alone.
  for (tQWORD id = 1; id <= kObjects; ++id) Store(id * 0x11, std::string(id, 'x'));
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the thread
    // runs; the rest is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      const HVStorageTable& m = Methods(storage_);
      for (int round = 0; round < kRounds; ++round) {
        // In round 5, thread 1 gets index (35 + 1) % 6 = 0 and, below, operation (5 + 1) % 4 = 2,
        // a recount.
        const tDWORD index = static_cast<tDWORD>((round * 7 + t) % kObjects);
        tQWORD id = 0;
        hOBJECT c = nullptr;
        bool ok = true;
        switch ((round + t) % 4) {
          case 0:  // by index, opening it
            // Opened for reading only: a writable open would hide the file and shift the indexes
            // the other threads expect. The data is read only once the open has succeeded.
            ok = m.GetObjectByIndex(storage_, &c, &id, index, 0, nullptr) == errOK &&
                 id == (index + 1) * 0x11 && DataOf(c) == std::string(index + 1, 'x');
            break;
          case 1:  // by identifier
            ok = m.GetObject(storage_, &c, (index + 1) * 0x11, 0, nullptr) == errOK &&
                 DataOf(c) == std::string(index + 1, 'x');
            break;
          case 2:  // a recount moves the enumerator under the others
            ok = iRefreshCounters(storage_) == errOK;
            break;
          default: ok = TextProp(storage_, PROP_HV_FOLDER) == tmp(); break;
        }
        // The container stays null for the operations that open none and for a failed open, so
        // only real ones are closed.
        if (c != nullptr) ObjClose(c);
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  // The joins come before the count is read, and before the variables the threads refer to go out
  // of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // A last recount with no other thread running must still find all six objects.
  EXPECT_EQ(iRefreshCounters(storage_), errOK);
  EXPECT_EQ(StorageData(storage_)->m_nCount, kObjects);
}

}  // namespace
}  // namespace hv
