/*
 * Makes files, streams and containers for tests and reads them back as plain byte vectors. The
 * file helpers open a platform File per call, move data through ReadAll or WriteAll, and report a
 * failed step as false. The object helpers create an IO or container under a parent, set its
 * properties, finish it and hand the handle to the caller. Values and content are then fetched
 * from such a handle, where a failure shows as an empty vector, not as an error.
 */
#include "restorer/testing/files.h"

#include <sys/stat.h>

#include <time.h>

#include <memory>

#include "container/posio_sp.h"
#include "platform/file.h"

namespace hv::testing {
namespace {

using hv::platform::Disposition;
using hv::platform::File;
using hv::platform::OpenOptions;
using hv::platform::PathKind;

const tBYTE kKey[8] = {0x5A, 0x13, 0xC4, 0x7E, 0x01, 0x99, 0x2B, 0xF0};

// An empty file succeeds without a Read call; a read that delivers fewer bytes than GetSize
// announced counts as failure.
bool ReadAll(File* file, Bytes* out) {
  uint64_t size = 0;
  if (file->GetSize(&size) != 0) return false;
  out->assign(size, 0);
  size_t read = 0;
  if (size != 0 && file->Read(0, out->data(), size, &read) != 0) return false;
  return read == size;
}

bool WriteAll(File* file, const Bytes& data) {
  // Truncating first keeps the tail of longer old data from surviving: 4 bytes written over 10
  // would otherwise leave 6 behind.
  if (file->SetSize(0) != 0) return false;
  if (!data.empty() && file->Write(0, data.data(), data.size()) != 0) return false;
  return file->Flush() == 0 && file->Close() == 0;
}

hOBJECT FinishContainer(hOBJECT parent, const std::string& path, tDWORD open_mode, tDWORD access) {
  hOBJECT c = nullptr;
  if (HV_FAILED(ObjCreate(parent, &c, IID_POSIO_SP, PID_HV))) return nullptr;
  // The properties are set between ObjCreate and ObjCreateDone, and the chain stops at the first
  // failure, so ObjCreateDone runs only with all five in place.
  bool ok = HV_SUCCEEDED(PropSetStr(c, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW)) &&
            HV_SUCCEEDED(PropSetDword(c, PROP_OPEN_MODE, open_mode)) &&
            HV_SUCCEEDED(PropSetDword(c, PROP_ACCESS_MODE, access)) &&
            HV_SUCCEEDED(PropSet(c, nullptr, PROP_SCRAMBLE_KEY, kKey, sizeof(kKey))) &&
            HV_SUCCEEDED(PropSetDword(c, PROP_SCRAMBLE_MODE, SCRAMBLE_XOR)) &&
            HV_SUCCEEDED(ObjCreateDone(c));
  if (!ok) {
    ObjClose(c);
    return nullptr;
  }
  return c;
}

}  // namespace

Bytes Pattern(size_t size, tBYTE seed) {
  Bytes bytes(size);
  // The cast keeps the sum modulo 256. Since i * 31 alone repeats every 256 bytes, i / 257 shifts
  // the later stretches: with seed 1, byte 1 is 32, and byte 257 is 1 + 7967 + 1 = 7969, stored as
  // 33.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<tBYTE>(seed + i * 31 + i / 257);
  return bytes;
}

tQWORD StableAccessTime() {
  constexpr tQWORD kUnixEpoch = 116444736000000000ull;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds and nanoseconds become 100 ns ticks counted from 1601; 250 ns adds 2 ticks. Each call
  // reads the clock anew, so keep the returned value for a later comparison.
  tQWORD filetime = kUnixEpoch + static_cast<tQWORD>(now.tv_sec) * 10000000ull + now.tv_nsec / 100;
  return filetime + 10ull * 24 * 3600 * 10000000ull + 123;
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool WriteFile(const std::string& path, const Bytes& content) {
  std::unique_ptr<File> file;
  OpenOptions options;
  options.disposition = Disposition::kCreateAlways;
  options.access = hv::platform::kAccessReadWrite;
  if (File::Open(path, PathKind::kFileName, options, &file) != 0) return false;
  return WriteAll(file.get(), content);
}

bool WriteStream(const std::string& path, const std::string& name, const Bytes& data) {
  std::unique_ptr<File> file;
  OpenOptions options;
  options.disposition = Disposition::kOpenAlways;
  options.access = hv::platform::kAccessReadWrite;
  if (File::OpenStream(path, name, options, &file) != 0) return false;
  return WriteAll(file.get(), data);
}

bool SetFileMeta(const std::string& path, tDWORD attributes, tQWORD creation, tQWORD last_access,
                 tQWORD last_write) {
  std::unique_ptr<File> file;
  OpenOptions options;
  options.access = hv::platform::kAccessReadWrite;
  if (File::Open(path, PathKind::kFileName, options, &file) != 0) return false;
  uint64_t c = creation, a = last_access, w = last_write;
  // Nothing is rolled back: if SetAttributes fails, the new times stay.
  if (file->SetTimes(&c, &a, &w) != 0) return false;
  if (file->SetAttributes(attributes) != 0) return false;
  return file->Close() == 0;
}

bool ReadFacts(const std::string& path, FileFacts* facts) {
  *facts = FileFacts();
  std::unique_ptr<File> file;
  OpenOptions options;
  options.access = hv::platform::kAccessRead;
  if (File::Open(path, PathKind::kFileName, options, &file) != 0) return false;
  // The content is read before the times are fetched, so an access time moved by this read shows
  // up in last_access; StableAccessTime exists to avoid that.
  if (!ReadAll(file.get(), &facts->content)) return false;
  if (file->GetAttributes(&facts->attributes) != 0) return false;
  hv::platform::FileTimes times;
  if (file->GetTimes(&times) != 0) return false;
  facts->creation = times.creation;
  facts->last_access = times.last_access;
  facts->last_write = times.last_write;
  if (file->GetSecurity(&facts->security) != 0) return false;
  std::vector<hv::platform::StreamEntry> streams;
  if (file->ListStreams(&streams) != 0) return false;
  for (const auto& entry : streams) {
    std::unique_ptr<File> stream;
    if (File::OpenStream(path, entry.name_bytes, options, &stream) != 0) return false;
    if (!ReadAll(stream.get(), &facts->streams[entry.name_bytes])) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link exists; any lstat error counts as
  // absent.
  return ::lstat(path.c_str(), &st) == 0;
}

hOBJECT OpenNative(hOBJECT parent, const std::string& path, tDWORD open_mode, tDWORD access) {
  hOBJECT io = nullptr;
  if (HV_FAILED(ObjCreate(parent, &io, IID_IO, PID_NATIVE_IO))) return nullptr;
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

hOBJECT NewContainer(hOBJECT parent, const std::string& path) {
  return FinishContainer(parent, path, 0x72, ACCESS_READ_WRITE);
}

hOBJECT OpenContainer(hOBJECT parent, const std::string& path) {
  return FinishContainer(parent, path, 0x41, ACCESS_READ);
}

std::vector<std::pair<std::string, Bytes>> NamedProps(hOBJECT container) {
  std::vector<std::pair<std::string, Bytes>> props;
  const PosIoSpTable* t = ObjTable<PosIoSpTable>(container);
  for (tDWORD index = 0;; ++index) {
    char name[256] = {};
    tDWORD size = 0;
    // The first failing index ends the list, whatever the error. The buffer is zeroed and its last
    // byte held back, so a name of 255 bytes stays terminated.
    if (HV_FAILED(t->EnumNamedProp(container, &size, index, name, sizeof(name) - 1))) break;
    props.emplace_back(name, NamedProp(container, name));
  }
  return props;
}

Bytes NamedProp(hOBJECT container, const std::string& name) {
  const PosIoSpTable* t = ObjTable<PosIoSpTable>(container);
  tDWORD size = 0;
  // A null buffer asks for the size alone; the second call fills the value. Absent, empty and
  // failed all come back as an empty vector.
  if (HV_FAILED(t->GetNamedProp(container, &size, name.c_str(), nullptr, 0)) || size == 0)
    return {};
  Bytes value(size);
  if (HV_FAILED(t->GetNamedProp(container, &size, name.c_str(), value.data(), size))) return {};
  return value;
}

tERROR SetNamed(hOBJECT container, const std::string& name, const Bytes& value) {
  return ObjTable<PosIoSpTable>(container)->SetNamedProp(
      container, nullptr, name.c_str(), value.data(), static_cast<tDWORD>(value.size()));
}

Bytes IoContent(hOBJECT io) {
  tQWORD size = 0;
  if (HV_FAILED(IoGetSize(io, &size, 0))) return {};
  Bytes data(size);
  tDWORD read = 0;
  if (size != 0 && HV_FAILED(IoSeekRead(io, &read, 0, data.data(), static_cast<tDWORD>(size))))
    return {};
  // Cuts the buffer to what was delivered: 4 bytes read of 10 give 4.
  data.resize(read);
  return data;
}

Bytes Utf16Value(const std::u16string& text) {
  Bytes bytes;
  for (char16_t unit : text) {
    // Low byte first: "A" (0x0041) becomes 41 00 and, with the terminator, 41 00 00 00.
    bytes.push_back(static_cast<tBYTE>(unit & 0xFF));
    bytes.push_back(static_cast<tBYTE>(unit >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

}  // namespace hv::testing
