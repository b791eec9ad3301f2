// The fixture of the tests of storing, counting, deleting, restoring and forwarding: a
// storage over tmp()/store, source files in tmp(), a recorder of the storage's messages and
// a StorageEventRecord as the caller's information record.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "storage/hv_storage.h"
#include "storage/storage_event_record.h"
#include "storage/storage_test_fixture.h"

namespace hv::testing {

class StorageOpsTest : public StorageTest {
 protected:
  struct Seen {
    tDWORD id;
    tQWORD object;  // of a StorageEventRecord payload, else 0
    tERROR result;
    void* buffer;  // when the payload is not a record
    tDWORD size;
    void* ctx;
  };

  void SetUp() override {
    StorageTest::SetUp();
    ::mkdir(StoreDir().c_str(), 0755);
    storage_ = NewStorage(StoreDir());
    ASSERT_NE(storage_, nullptr);
    kernel().Subscribe(msgcls_HV_STORAGE, storage_, [this](const hv::kernel::Message& m) {
      Seen s{m.msg_id, 0, 0, m.buffer, m.size, m.ctx};
      if (m.size == SIZE_RECORD) {
        const auto* r = static_cast<const StorageEventRecord*>(m.buffer);
        s.object = r->id;
        s.result = r->result;
        s.buffer = nullptr;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(s);
      return errOK;
    });
  }
  void TearDown() override {
    if (storage_ != nullptr) {
      EXPECT_EQ(ObjClose(storage_), errOK);
    }
    StorageTest::TearDown();
  }

  std::string StoreDir() { return tmp() + "/store"; }
  bool Stored(tQWORD id) {
    struct stat st;
    return ::stat((StoreDir() + "/" + ObjectFileName(id)).c_str(), &st) == 0;
  }
  tQWORD StoredSize(tQWORD id) {
    struct stat st;
    return ::stat((StoreDir() + "/" + ObjectFileName(id)).c_str(), &st) == 0 ? st.st_size : 0;
  }

  // A native IO for reading on tmp()/name; the caller closes it.
  hOBJECT Source(const std::string& name) {
    hOBJECT io = nullptr;
    EXPECT_EQ(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0), errOK);
    EXPECT_EQ(PropSetStr(io, nullptr, PROP_FULL_NAME, PathOf(name).c_str(), 0, CP_NARROW), errOK);
    EXPECT_EQ(PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), errOK);
    EXPECT_EQ(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ), errOK);
    EXPECT_EQ(ObjCreateDone(io), errOK);
    return io;
  }

  // Stores tmp()/name (made with content); the store's result goes to *result.
  tQWORD StoreFile(const std::string& name, const std::string& content, SerializableRecord* info,
                   tERROR* result) {
    WriteFile(name, content);
    hOBJECT io = Source(name);
    tQWORD id = 0;
    *result = Methods(storage_).StoreObject(storage_, io, 0, info, nullptr, &id);
    ObjClose(io);
    return id;
  }

  static StorageEventRecord Record(tQWORD id, tERROR result) {
    StorageEventRecord r{};
    r.methods = StorageEventRecordMethods();
    r.header = 1;
    r.id = id;
    r.result = result;
    return r;
  }

  std::vector<Seen> TakeSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Seen> out;
    out.swap(seen_);
    return out;
  }

  hOBJECT storage_ = nullptr;

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

}  // namespace hv::testing
