/*
 * Gives the end-to-end tests their kernel, storages, files and message log. SetUp loads the
 * module, then registers a client record type and a second restorer, whose methods hand their work
 * to the module's own restorer and alter only how a store ends. The restorer's mode and call count
 * are file-level atomics, since its methods receive kernel handles and no fixture; SetUp resets
 * them for each test. Storage messages arrive in the callback set by Listen, collect in messages_
 * under mutex_, and leave through TakeMessages. Storages stay open until TearDown closes them,
 * ahead of the base fixture's own teardown.
 */
#include "tests/support/client_fixture.h"

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>

#include "container/posio_sp.h"
#include "kernel/trace.h"
#include "platform/file.h"
#include "restorer/hv_restorer.h"

namespace hv::testing {
namespace {

using hv::platform::Disposition;
using hv::platform::File;
using hv::platform::OpenOptions;
using hv::platform::PathKind;

// ---- The client's information record ----

int32_t InfoTypeId(const SerializableRecord*) { return kInfoRecordType; }
tBOOL8 InfoIsKindOf(const SerializableRecord*, int32_t type) {
  return type == kInfoRecordType || type == RECORD_TYPE_BASE;
}
// Both assignment directions are refused, so copying an info record through its method table
// yields ERR_INCOMPATIBLE.
tERROR InfoAssignFrom(SerializableRecord*, const SerializableRecord*, tBOOL8, tBOOL8) {
  return ERR_INCOMPATIBLE;
}
tERROR InfoAssignTo(const SerializableRecord*, SerializableRecord*, tBOOL8) {
  return ERR_INCOMPATIBLE;
}
tDWORD InfoSize(const SerializableRecord*) { return sizeof(InfoRecord); }
tDWORD Zero(const SerializableRecord*) { return 0; }
void Nothing(SerializableRecord*) {}

// The initializers are positional, so their order must follow the members of RecordMethods. Zero
// and Nothing each fill several slots that have nothing to do for a flat record.
const RecordMethods kInfoMethods = {InfoTypeId, InfoIsKindOf, InfoAssignFrom, InfoAssignTo,
                                    InfoSize,   Zero,         Nothing,        Nothing,
                                    Nothing,    Nothing,      Zero,           Zero};
// offsetof keeps the offsets in step with InfoRecord, but the cookie's size is a literal 8 and
// must be changed by hand if that member's type changes.
const RecordField kInfoFields[] = {
    {"cookie", offsetof(InfoRecord, cookie), 8, RF_U64},
    {"note", offsetof(InfoRecord, note), sizeof(InfoRecord::note), RF_TEXT},
};
const RecordDescriptor kInfoDescriptor = {
    kInfoRecordType, sizeof(InfoRecord), "TestInfoRecord", kInfoFields, nullptr, 2};

// ---- The test restorer: the module's restorer behind it, with a twist by mode ----

std::atomic<TestRestorerMode> g_mode{TestRestorerMode::kDelegate};
std::atomic<int> g_restore_calls{0};

// Makes a short-lived restorer from obj, runs f on its handle and table, and closes it whether or
// not f succeeded. If creation fails, f does not run and the creation error is returned. Asking
// for PID_HV rather than kTestRestorerPid is what reaches the module's restorer instead of coming
// back here.
template <typename F>
tERROR WithModuleRestorer(hOBJECT obj, F f) {
  hOBJECT r = nullptr;
  tERROR e = ObjCreateQuick(obj, &r, IID_HVRESTORER, PID_HV, 0);
  if (HV_FAILED(e)) return e;
  e = f(r, ObjTable<HVRestorerTable>(r));
  ObjClose(r);
  return e;
}

// Counts the call before delegating, so restores that fail are counted too. The mode plays no part
// here.
tERROR TestRestore(hOBJECT obj, hOBJECT container, const char16_t* target, tDWORD replace) {
  ++g_restore_calls;
  return WithModuleRestorer(obj, [&](hOBJECT r, const HVRestorerTable* t) {
    return t->RestoreObject(r, container, target, replace);
  });
}

// The mode is read twice: once before any work, to fail a capture early, and once after the
// module's restorer has finished, to change a successful answer.
tERROR TestStore(hOBJECT obj, hOBJECT source, hOBJECT container) {
  if (g_mode == TestRestorerMode::kCaptureFails) {
    // sizeof takes in the terminating null, so 8 bytes are offered to the container. The write's
    // own result is dropped: the caller gets ERR_READ_FAILED either way and has a partly filled
    // container to deal with.
    const char partial[] = "partial";
    tDWORD n = 0;
    IoSeekWrite(container, &n, 0, partial, sizeof(partial));
    return ERR_READ_FAILED;
  }
  tERROR e = WithModuleRestorer(obj, [&](hOBJECT r, const HVRestorerTable* t) {
    return t->StoreObject(r, source, container);
  });
  // Only a success is turned into the warning; a real error from the module's restorer passes
  // through unchanged.
  if (HV_SUCCEEDED(e) && g_mode == TestRestorerMode::kInfoHandled) return WARN_INFO_HANDLED;
  return e;
}

tERROR TestMakeId(hOBJECT obj, hOBJECT object, tQWORD* out) {
  return WithModuleRestorer(
      obj, [&](hOBJECT r, const HVRestorerTable* t) { return t->MakeObjectID(r, object, out); });
}

const HVRestorerTable kTestRestorer = {TestRestore, TestStore, TestMakeId};

}  // namespace

// The record is zeroed first and strncpy copies at most 23 of the 24 bytes of note, so the text
// stays null-terminated; a longer note is cut to 23 characters. The method table is static, so
// copies of the record can share the pointer.
InfoRecord MakeInfo(tQWORD cookie, const char* note) {
  InfoRecord r{};
  r.base.methods = &kInfoMethods;
  r.base.header = 1;
  r.cookie = cookie;
  std::strncpy(r.note, note, sizeof(r.note) - 1);
  return r;
}

// Prints the form that gtest shows when a comparison fails. The stream is set back to decimal
// after each hex number, or the size and later output would come out in hex: id 16 with size 20
// and no record starts as {0x10 size=20.
std::ostream& operator<<(std::ostream& os, const SeenMessage& m) {
  os << "{0x" << std::hex << m.id << std::dec;
  if (m.record) {
    os << " id=0x" << std::hex << m.object << std::dec << " " << Err(m.result);
  } else {
    os << " size=" << m.size;
  }
  return os << " ctx=" << m.ctx << "}";
}

// The base fixture runs first because kernel() and root() are used right after it. Loading reports
// through both its return value and result, so both are checked. A failed assertion ends SetUp,
// and gtest then skips the test body.
void ClientTest::SetUp() {
  KernelTest::SetUp();
  tERROR result = ERR_UNEXPECTED;
  bool ok = false;
  ASSERT_EQ(kernel().LoadModule(HV_MODULE_PATH, &result, &ok), errOK);
  ASSERT_EQ(result, errOK);
  ASSERT_EQ(Root(root())->RegisterRecordType(root(), &kInfoDescriptor), errOK);
  ASSERT_EQ(Root(root())->RegisterInterface(root(), IID_HVRESTORER, kTestRestorerPid, 0, 1, 0,
                                            nullptr, 0, &kTestRestorer, 3, nullptr, 0, 0, 0),
            errOK);
  g_mode = TestRestorerMode::kDelegate;
  g_restore_calls = 0;
}

// Storages are closed while the kernel is still up, so this loop has to come before the base
// TearDown. A close that fails is reported without stopping the others.
void ClientTest::TearDown() {
  for (hOBJECT s : storages_) EXPECT_EQ(ObjClose(s), errOK);
  storages_.clear();
  KernelTest::TearDown();
}

// Creation has two phases: ObjCreate, then the properties, then ObjCreateDone. The result of mkdir
// is ignored so that an existing folder can be used again, for example to open a second storage
// over it. Null comes back only when no object was made; after a later failed step the handle is
// still returned and kept for TearDown, with the failure already recorded.
hOBJECT ClientTest::NewStorage(const std::string& folder, tQWORD limit) {
  ::mkdir(folder.c_str(), 0755);
  hOBJECT s = nullptr;
  EXPECT_EQ(ObjCreate(root(), &s, IID_HV, PID_HV, 0), errOK);
  if (s == nullptr) return nullptr;
  EXPECT_EQ(PropSetStr(s, nullptr, PROP_HV_FOLDER, folder.c_str(), 0, CP_NARROW), errOK);
  if (limit != 0) {
    EXPECT_EQ(PropSet(s, nullptr, PROP_HV_SIZE_LIMIT, &limit, sizeof(limit)), errOK);
  }
  EXPECT_EQ(ObjCreateDone(s), errOK);
  storages_.push_back(s);
  return s;
}

// Returns null when any step fails, closing the half-made object first, so the caller owns a
// handle only when it is not null.
hOBJECT ClientTest::OpenFile(const std::string& path) {
  hOBJECT io = nullptr;
  if (HV_FAILED(ObjCreate(root(), &io, IID_IO, PID_NATIVE_IO, 0))) return nullptr;
  // The chain stops at the first failure, so ObjCreateDone runs last and only once the name and
  // both modes are set.
  if (HV_FAILED(PropSetStr(io, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW)) ||
      HV_FAILED(PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY)) ||
      HV_FAILED(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ)) || HV_FAILED(ObjCreateDone(io))) {
    ObjClose(io);
    return nullptr;
  }
  return io;
}

// A failed assertion returns from this helper alone and marks the test failed; the calling test
// runs on unless it checks for a fatal failure. The same holds for WriteStream and SetMeta.
void ClientTest::WriteFile(const std::string& path, const std::string& content) {
  std::unique_ptr<File> f;
  OpenOptions o;
  o.disposition = Disposition::kCreateAlways;
  o.access = platform::kAccessReadWrite;
  ASSERT_EQ(File::Open(path, PathKind::kFileName, o, &f), 0u) << path;
  // Empty content needs no write: opening has already made the file.
  if (!content.empty()) {
    ASSERT_EQ(f->Write(0, content.data(), content.size()), 0u);
  }
  ASSERT_EQ(f->Close(), 0u);
}

void ClientTest::WriteStream(const std::string& path, const std::string& stream,
                             const std::string& data) {
  std::unique_ptr<File> f;
  OpenOptions o;
  o.disposition = Disposition::kOpenAlways;
  o.access = platform::kAccessReadWrite;
  ASSERT_EQ(File::OpenStream(path, stream, o, &f), 0u) << path << ":" << stream;
  ASSERT_EQ(f->Write(0, data.data(), data.size()), 0u);
  ASSERT_EQ(f->Close(), 0u);
}

// Times and attributes go through one handle, times first. The time values are passed on as given,
// in the units of the platform's SetTimes.
void ClientTest::SetMeta(const std::string& path, tDWORD attributes, tQWORD creation,
                         tQWORD last_access, tQWORD last_write) {
  std::unique_ptr<File> f;
  OpenOptions o;
  o.access = platform::kAccessReadWrite;
  ASSERT_EQ(File::Open(path, PathKind::kFileName, o, &f), 0u) << path;
  ASSERT_EQ(f->SetTimes(&creation, &last_access, &last_write), 0u);
  ASSERT_EQ(f->SetAttributes(attributes), 0u);
  ASSERT_EQ(f->Close(), 0u);
}

// Stops at the first failure and returns false, by which time facts may be partly overwritten; use
// it only after true.
bool ClientTest::ReadFacts(const std::string& path, FileFacts* facts) {
  std::unique_ptr<File> f;
  OpenOptions o;
  if (File::Open(path, PathKind::kFileName, o, &f) != 0) return false;
  uint64_t size = 0;
  size_t got = 0;
  if (f->GetSize(&size) != 0) return false;
  facts->content.assign(size, '\0');
  if (size != 0 && f->Read(0, facts->content.data(), size, &got) != 0) return false;
  DWORD attributes = 0;
  platform::FileTimes times;
  if (f->GetAttributes(&attributes) != 0 || f->GetTimes(&times) != 0) return false;
  facts->attributes = attributes;
  facts->creation = times.creation;
  facts->last_access = times.last_access;
  facts->last_write = times.last_write;
  if (f->GetSecurity(&facts->security) != 0) return false;
  std::vector<platform::StreamEntry> streams;
  if (f->ListStreams(&streams) != 0) return false;
  // Cleared so that a FileFacts used for a second read does not keep streams that are gone.
  facts->streams.clear();
  for (const platform::StreamEntry& s : streams) {
    std::unique_ptr<File> sf;
    if (File::OpenStream(path, s.name_bytes, o, &sf) != 0) return false;
    std::string data(s.size, '\0');
    size_t n = 0;
    if (s.size != 0 && sf->Read(0, data.data(), data.size(), &n) != 0) return false;
    facts->streams[s.name_bytes] = data;
  }
  return true;
}

// stat follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// reached. Folders count as existing.
bool ClientTest::Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Asks for index 0, 1, 2 and so on until a call fails, and takes that failure as the end of the
// list.
std::vector<std::string> ClientTest::NamedPropNames(hOBJECT container) {
  std::vector<std::string> names;
  const PosIoSpTable* t = ObjTable<PosIoSpTable>(container);
  for (tDWORD i = 0;; ++i) {
    char name[256] = {};
    tDWORD size = 0;
    if (HV_FAILED(t->EnumNamedProp(container, &size, i, name, sizeof(name)))) break;
    names.emplace_back(name);
  }
  return names;
}

// The first call, with no buffer, asks for the size and the second fetches the value. Failures
// come back as marker texts, so a test can compare the result directly and see in its message
// which step failed.
std::string ClientTest::NamedProp(hOBJECT container, const char* name) {
  const PosIoSpTable* t = ObjTable<PosIoSpTable>(container);
  tDWORD size = 0;
  if (HV_FAILED(t->GetNamedProp(container, &size, name, nullptr, 0))) return "<absent>";
  std::string value(size, '\0');
  if (HV_FAILED(t->GetNamedProp(container, &size, name, value.data(), size))) return "<unreadable>";
  return value;
}

// The callback holds this, so the fixture must outlive the subscription. It answers errOK to each
// message and only records it.
void ClientTest::Listen(hOBJECT storage) {
  kernel().Subscribe(msgcls_HV_STORAGE, storage, [this](const hv::kernel::Message& m) {
    SeenMessage seen{m.msg_id, false, 0, 0, m.size, m.ctx};
    // The size marks the buffer as a record, and the record's own TypeId must confirm it before
    // the event's fields are read. Otherwise record stays false, with object and result 0.
    if (m.size == SIZE_RECORD && m.buffer != nullptr) {
      const auto* r = static_cast<const StorageEventRecord*>(m.buffer);
      if (r->methods != nullptr && r->methods->TypeId(r) == RECORD_TYPE_STORAGE_EVENT) {
        seen.record = true;
        seen.object = r->id;
        seen.result = r->result;
      }
    }
    // The same lock as in TakeMessages, so a message may be delivered on another thread while the
    // test collects.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(seen);
    return errOK;
  });
}

// Swapping empties the log, so each call returns just what arrived since the previous one.
std::vector<SeenMessage> ClientTest::TakeMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SeenMessage> out;
  out.swap(messages_);
  return out;
}

void ClientTest::SetTestRestorerMode(TestRestorerMode mode) { g_mode = mode; }
int ClientTest::TestRestorerCalls() { return g_restore_calls; }

std::string Err(tERROR e) { return hv::kernel::ErrorName(e); }

// Widens each char to one UTF-16 unit without decoding, which is right for ASCII text; a
// multi-byte UTF-8 character would become several units.
std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace hv::testing
