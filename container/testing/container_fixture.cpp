/*
 * Builds containers for tests by two separate routes. The free functions assemble a file's bytes
 * by hand: ContainerFile puts a header before data and records that have passed through Scrambled.
 * The fixture's Open goes through the kernel instead, setting properties on a new object before
 * finishing it, and OpenNew, OpenWritable and OpenReadOnly just fill in a setup for it. DataOf,
 * NamesOf and ValueOf then ask the container through its method table, so a test can hold its
 * answers against bytes it made or read itself.
 */
#include "container/testing/container_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "module/module_entry.h"

namespace hv::testing {

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The same size and seed give the same bytes again, so a test can regenerate the expected data
// instead of keeping a copy.
Bytes Pattern(size_t size, tBYTE seed) {
  Bytes bytes(size);
  uint32_t x = 0x9E3779B9u ^ seed;
  for (auto& b : bytes) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of a generator modulo 2^32 repeat quickly: its
    // lowest byte has a period of at most 256.
    b = static_cast<tBYTE>(x >> 24);
  }
  return bytes;
}

Bytes Scrambled(const Bytes& plain, const Bytes& key, tQWORD pos) {
  Bytes out = plain;
  // Leaving here also keeps the modulo below from dividing by zero.
  if (key.empty()) return out;
  // XOR undoes itself, so a second call with the same key and pos restores the plain bytes. With
  // an 8-byte key and pos 10, the first byte meets key[2].
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= key[(pos + i) % key.size()];
  return out;
}

// A file that cannot be opened gives an empty result, just like an empty file; FileExists tells
// the two apart. The stream buffer iterators take bytes unformatted, so whitespace is kept.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) { return std::ifstream(path).good(); }

ContainerHeader HeaderOf(const Bytes& bytes) {
  ContainerHeader h;
  std::memset(&h, 0, sizeof(h));
  std::memcpy(&h, bytes.data(), bytes.size() < sizeof(h) ? bytes.size() : sizeof(h));
  return h;
}

Bytes HeaderBytes(const ContainerHeader& header) {
  const auto* p = reinterpret_cast<const tBYTE*>(&header);
  return Bytes(p, p + sizeof(header));
}

Bytes FileRecord(const std::string& name, const Bytes& value, const Bytes& key) {
  Bytes record(4);
  // The NUL counts towards the name's length. Name "ab" with a 3-byte value gives a name length of
  // 3 and a record of 4 + 3 + 3 = 10 bytes.
  tDWORD name_length = static_cast<tDWORD>(name.size() + 1);
  std::memcpy(record.data(), &name_length, 4);
  record.insert(record.end(), name.begin(), name.end());
  record.push_back(0);
  record.insert(record.end(), value.begin(), value.end());
  Bytes out(4);
  // The length leaves out its own four bytes: the 10-byte record above is stored as 10 and takes
  // 14 bytes in the file.
  tDWORD record_length = static_cast<tDWORD>(record.size());
  std::memcpy(out.data(), &record_length, 4);
  Bytes scrambled = Scrambled(record, key, 0);
  out.insert(out.end(), scrambled.begin(), scrambled.end());
  return out;
}

Bytes ContainerFile(tDWORD mode, const Bytes& key, const Bytes& data,
                    const std::vector<std::pair<std::string, Bytes>>& records) {
  ContainerHeader h;
  MakeFreshHeader(&h, mode);
  h.DataSize = data.size();
  // The records follow the data without a gap. The body is appended right behind the header's
  // bytes, so these offsets hold as long as the fresh header's DataOffset equals the header's
  // size.
  h.PropsOffset = h.DataOffset + h.DataSize;
  Bytes region;
  for (const auto& [name, value] : records) {
    // Outside XOR mode an empty key is passed, which leaves the record plain even when the caller
    // gave a key; the data below is treated alike.
    Bytes r = FileRecord(name, value, mode == SCRAMBLE_XOR ? key : Bytes());
    region.insert(region.end(), r.begin(), r.end());
  }
  h.PropsCount = static_cast<tDWORD>(records.size());
  // The size includes the 4-byte length in front of each record.
  h.PropsSize = region.size();
  // HeaderBytes copies the struct as it stands, so the offsets, sizes and count must be filled in
  // before this point.
  Bytes file = HeaderBytes(h);
  Bytes body = Scrambled(data, mode == SCRAMBLE_XOR ? key : Bytes(), 0);
  file.insert(file.end(), body.begin(), body.end());
  file.insert(file.end(), region.begin(), region.end());
  return file;
}

void ContainerTest::SetUp() {
  KernelTest::SetUp();
  // Both results start out as failures, so an entry call that never sets them cannot pass the
  // checks below.
  tERROR result = ERR_UNEXPECTED;
  bool ok = false;
  kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(result, errOK);
}

std::string ContainerTest::Path(const std::string& name) { return tmp() + "/" + name; }

const Bytes& ContainerTest::Key() {
  // The bytes differ from one another and none is zero, so XOR changes each byte it meets and a
  // key applied at the wrong offset shows up. Being static, the key outlives the reference that
  // Open takes to it.
  static const Bytes key = {0x3C, 0xA5, 0x5A, 0x0F, 0xF0, 0x96, 0x69, 0xC3};
  return key;
}

hOBJECT ContainerTest::Open(const ContainerSetup& setup, tERROR* done_result) {
  hOBJECT c = nullptr;
  tERROR e = ObjCreate(root(), &c, IID_POSIO_SP, PID_HV);
  if (HV_FAILED(e)) {
    ADD_FAILURE() << "ObjCreate of a container failed";
    return nullptr;
  }
  // A given IO takes the place of the path, open mode and access mode, none of which is then set.
  if (setup.hashed_io != nullptr) {
    hOBJECT io = setup.hashed_io;
    // EXPECT is used because googletest's ASSERT macros return without a value and do not compile
    // here; a refused property is reported and the setup goes on.
    EXPECT_EQ(PropSet(c, nullptr, PROP_HASHED_IO, &io, sizeof(io)), errOK);
  } else {
    EXPECT_EQ(PropSetStr(c, nullptr, PROP_FULL_NAME, setup.path.c_str(), 0, CP_NARROW), errOK);
    EXPECT_EQ(PropSetDword(c, PROP_OPEN_MODE, setup.open_mode), errOK);
    EXPECT_EQ(PropSetDword(c, PROP_ACCESS_MODE, setup.access), errOK);
  }
  if (setup.set_key) {
    // An empty key in the setup selects the fixture's key; to leave the property unset, a test
    // clears set_key.
    const Bytes& key = setup.key.empty() ? Key() : setup.key;
    EXPECT_EQ(PropSet(c, nullptr, PROP_SCRAMBLE_KEY, key.data(), static_cast<tDWORD>(key.size())),
              errOK);
  }
  if (setup.set_mode) {
    EXPECT_EQ(PropSetDword(c, PROP_SCRAMBLE_MODE, setup.scramble_mode), errOK);
  }
  e = ObjCreateDone(c);
  // The result is stored before the failure branch, so a test that expects a refusal can check the
  // exact code. It stays untouched when ObjCreate itself fails.
  if (done_result != nullptr) *done_result = e;
  if (HV_FAILED(e)) {
    ObjClose(c);
    return nullptr;
  }
  return c;
}

hOBJECT ContainerTest::OpenNew(const std::string& path) {
  ContainerSetup setup;
  setup.path = path;
  return Open(setup);
}

hOBJECT ContainerTest::OpenWritable(const std::string& path) {
  ContainerSetup setup;
  setup.path = path;
  setup.open_mode = 0x71;
  return Open(setup);
}

hOBJECT ContainerTest::OpenReadOnly(const std::string& path) {
  ContainerSetup setup;
  setup.path = path;
  setup.open_mode = 0x41;
  setup.access = ACCESS_READ;
  return Open(setup);
}

namespace {

// A native IO on path with metadata access only, so it shares the file with any container.
hOBJECT MetadataIo(hOBJECT parent, const std::string& path) {
  hOBJECT io = nullptr;
  if (HV_FAILED(ObjCreate(parent, &io, IID_IO, PID_NATIVE_IO))) return nullptr;
  PropSetStr(io, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW);
  PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY);
  PropSetDword(io, PROP_ACCESS_MODE, 0);
  if (HV_FAILED(ObjCreateDone(io))) {
    ObjClose(io);
    return nullptr;
  }
  return io;
}

}  // namespace

// 0 is also the answer when the file's IO cannot be made, so it does not prove that the file
// exists.
tDWORD ContainerTest::FileAttributes(const std::string& path) {
  hOBJECT io = MetadataIo(root(), path);
  if (io == nullptr) return 0;
  tDWORD attributes = 0;
  EXPECT_EQ(PropGet(io, nullptr, PROP_ATTRIBUTES, &attributes, sizeof(attributes)), errOK);
  ObjClose(io);
  return attributes;
}

bool ContainerTest::SetFileAttributes(const std::string& path, tDWORD attributes) {
  hOBJECT io = MetadataIo(root(), path);
  if (io == nullptr) return false;
  bool ok = HV_SUCCEEDED(PropSetDword(io, PROP_ATTRIBUTES, attributes));
  ObjClose(io);
  return ok;
}

Bytes ContainerTest::DataOf(hOBJECT container) {
  tQWORD size = 0;
  M(container).GetSize(container, &size, 0);
  Bytes data(static_cast<size_t>(size));
  tDWORD count = 0;
  M(container).SeekRead(container, &count, 0, data.data(), static_cast<tDWORD>(data.size()));
  // Cutting the buffer to the count read makes a short read show as a shorter result, not as
  // trailing zeros. The size is narrowed to 32 bits for the single read, so the data must stay
  // below 4 GiB.
  data.resize(count);
  return data;
}

std::vector<std::string> ContainerTest::NamesOf(hOBJECT container) {
  std::vector<std::string> names;
  for (tDWORD i = 0;; ++i) {
    char name[256];
    tDWORD size = 0;
    // The first index that fails ends the list, whatever the error was.
    if (HV_FAILED(M(container).EnumNamedProp(container, &size, i, name, sizeof(name)))) break;
    names.emplace_back(name);
  }
  return names;
}

Bytes ContainerTest::ValueOf(hOBJECT container, const std::string& name) {
  tDWORD size = 0;
  // The first call passes no buffer and only learns the size, and the second fetches the bytes. A
  // missing value and a stored empty one both come back empty.
  if (HV_FAILED(M(container).GetNamedProp(container, &size, name.c_str(), nullptr, 0)))
    return Bytes();
  Bytes value(size);
  if (HV_FAILED(M(container).GetNamedProp(container, &size, name.c_str(), value.data(), size)))
    return Bytes();
  return value;
}

}  // namespace hv::testing
