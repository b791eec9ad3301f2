/*
 * Sets up the kernel for the stream tests and gives them files, streams and host objects to work
 * on. Files and streams are written and read through the platform's file API, while enumerators,
 * IOs and strings go through the host's calls, so one side can check the other. The object helpers
 * follow the host's sequence of create, set properties, finish, and close a half-made object
 * themselves when a step fails. An object that is returned belongs to the test, which closes it.
 */
#include "streams/testing/stream_fixture.h"

#include <memory>

#include "module/module_entry.h"
#include "platform/file.h"

namespace hv::testing {
namespace {

using hv::platform::Disposition;
using hv::platform::File;
using hv::platform::OpenOptions;
using hv::platform::PathKind;

// Cuts the file to nothing first, because a stream may be opened with its old data in place:
// writing "ab" over "12345" would otherwise leave "ab345". A failing ASSERT ends this helper only;
// the test is marked as failed, but its caller runs on.
void WriteAll(File* file, const std::string& data) {
  ASSERT_EQ(file->SetSize(0), 0u);
  if (!data.empty()) {
    ASSERT_EQ(file->Write(0, data.data(), data.size()), 0u);
  }
  ASSERT_EQ(file->Flush(), 0u);
  ASSERT_EQ(file->Close(), 0u);
}

}  // namespace

void StreamTest::SetUp() {
  // The base class comes first, since the module is loaded into the kernel it provides.
  KernelTest::SetUp();
  if (LoadInSetUp()) {
    ASSERT_TRUE(LoadModule());
  }
}

hv::kernel::Options StreamTest::KernelOptions() {
  hv::kernel::Options options = KernelTest::KernelOptions();
  options.streams = Store();
  // Every creation of the enumerator must complete under the host's reading of the marks.
  options.enforce_required = true;
  return options;
}

bool StreamTest::LoadModule() {
  // Starts as a failure, so an entry point that never sets a result is not taken for a success.
  // Both the call and the entry point's own result have to be good.
  tERROR result = ERR_UNEXPECTED;
  bool ok = false;
  kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
  kernel().TakeTrace();
  return ok && result == errOK;
}

std::string StreamTest::PathOf(const std::string& name) { return tmp() + "/" + name; }

void StreamTest::MakeFile(const std::string& path, const std::string& content,
                          const StreamList& streams) {
  std::unique_ptr<File> file;
  OpenOptions options;
  options.disposition = Disposition::kCreateAlways;
  options.access = hv::platform::kAccessReadWrite;
  ASSERT_EQ(File::Open(path, PathKind::kFileName, options, &file), 0u) << path;
  WriteAll(file.get(), content);
  // The unnamed content is written and closed by now, so each stream is added to a finished file.
  for (const auto& [name, data] : streams) WriteStream(path, name, data);
}

void StreamTest::WriteStream(const std::string& path, const std::string& name,
                             const std::string& data) {
  std::unique_ptr<File> stream;
  OpenOptions options;
  // Opens a stream that exists or makes a new one; WriteAll then removes what an existing one
  // held.
  options.disposition = Disposition::kOpenAlways;
  options.access = hv::platform::kAccessReadWrite;
  ASSERT_EQ(File::OpenStream(path, name, options, &stream), 0u) << path << ":" << name;
  WriteAll(stream.get(), data);
}

StreamList StreamTest::ReadStreams(const std::string& path) {
  StreamList out;
  std::unique_ptr<File> file;
  OpenOptions options;
  options.access = hv::platform::kAccessNone;
  if (File::Open(path, PathKind::kFileName, options, &file) != 0) return out;
  std::vector<hv::platform::StreamEntry> entries;
  if (file->ListStreams(&entries) != 0) return out;
  for (const auto& entry : entries) {
    std::unique_ptr<File> stream;
    OpenOptions read;
    read.access = hv::platform::kAccessRead;
    std::string data;
    // A stream that cannot be opened is still listed, with empty data, so the names stay complete
    // and StreamNames can rely on them.
    if (File::OpenStream(path, entry.name_bytes, read, &stream) == 0) {
      uint64_t size = 0;
      stream->GetSize(&size);
      data.assign(size, '\0');
      size_t got = 0;
      if (size != 0) stream->Read(0, data.data(), size, &got);
      // Keeps only the bytes really read, so a short read does not show up as trailing zeros.
      data.resize(got);
    }
    out.emplace_back(entry.name_bytes, data);
  }
  return out;
}

std::vector<std::string> StreamTest::StreamNames(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : ReadStreams(path)) names.push_back(entry.first);
  return names;
}

hOBJECT StreamTest::NewEnumerator(const std::string& path, bool allow_empty, tERROR* result,
                                  hOBJECT parent) {
  tERROR local = ERR_UNEXPECTED;
  // Every step writes its result through this reference, so the caller sees the error of the step
  // that failed and not just a null handle.
  tERROR& done = result != nullptr ? *result : local;
  hOBJECT e = nullptr;
  done = ObjCreate(parent != nullptr ? parent : root(), &e, IID_OBJPTR, PID_NTFS_STREAM_ENUM, 0);
  if (HV_FAILED(done)) return nullptr;
  std::u16string name = U16(path);
  done = PropSetStr(e, nullptr, PROP_STREAM_FILE_NAME, name.c_str(), 0, CP_UNICODE);
  // Both properties have to be in place before ObjCreateDone, which finishes the creation.
  if (HV_SUCCEEDED(done) && allow_empty) done = PropSetBool(e, PROP_STREAM_ALLOW_EMPTY, 1);
  if (HV_SUCCEEDED(done)) done = ObjCreateDone(e);
  if (HV_FAILED(done)) {
    ObjClose(e);
    return nullptr;
  }
  return e;
}

hOBJECT StreamTest::OpenNative(hOBJECT parent, const std::string& path, tDWORD open_mode,
                               tDWORD access) {
  hOBJECT io = nullptr;
  if (HV_FAILED(ObjCreate(parent, &io, IID_IO, PID_NATIVE_IO, 0))) return nullptr;
  // The chain stops at the first step that fails, so ObjCreateDone runs only on an IO with all
  // three properties set.
  bool ok = HV_SUCCEEDED(PropSetStr(io, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW)) &&
            HV_SUCCEEDED(PropSetDword(io, PROP_OPEN_MODE, open_mode)) &&
            HV_SUCCEEDED(PropSetDword(io, PROP_ACCESS_MODE, access)) &&
            HV_SUCCEEDED(ObjCreateDone(io));
  if (!ok) {
    ObjClose(io);
    return nullptr;
  }
  return io;
}

hOBJECT StreamTest::NewString(const std::u16string& text) {
  hOBJECT s = nullptr;
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns one. The null check below does the stopping instead.
  EXPECT_EQ(ObjCreateQuick(root(), &s, IID_STRING, PID_ANY, 0), errOK);
  if (s == nullptr) return nullptr;
  // The length is in bytes and leaves out the terminator: "f.txt" gives 10.
  EXPECT_EQ(Str(s)->ImportFromBuffer(s, nullptr, text.data(), static_cast<tDWORD>(2 * text.size()),
                                     CP_UNICODE, 0),
            errOK);
  return s;
}

std::u16string StreamTest::CurrentName(hOBJECT enumerator) {
  char16_t buffer[300] = {};
  tDWORD got = 0;
  if (HV_FAILED(PropGetStr(enumerator, &got, PROP_NAME, buffer, sizeof(buffer), CP_UNICODE)))
    return std::u16string();
  return std::u16string(buffer);
}

// Any failing Next ends the walk, so an error in the middle is not told apart from the end.
std::vector<std::u16string> StreamTest::WalkRest(hOBJECT enumerator) {
  std::vector<std::u16string> names;
  while (HV_SUCCEEDED(PtrNext(enumerator))) names.push_back(CurrentName(enumerator));
  return names;
}

std::string StreamTest::IoData(hOBJECT io) {
  tQWORD size = 0;
  // The markers in angle brackets make a failure readable in a comparison and keep it distinct
  // from empty data.
  if (HV_FAILED(IoGetSize(io, &size))) return "<no size>";
  std::string data(size, '\0');
  tDWORD got = 0;
  if (size != 0 && HV_FAILED(IoSeekRead(io, &got, 0, data.data(), static_cast<tDWORD>(size))))
    return "<unreadable>";
  data.resize(size != 0 ? got : 0);
  return data;
}

std::string StoreName(const ::testing::TestParamInfo<hv::kernel::StreamStore>& info) {
  // gtest builds test names from these, so they must differ and hold only letters, digits or
  // underscores.
  return info.param == hv::kernel::StreamStore::kXattr ? "Xattr" : "Depot";
}

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace hv::testing
