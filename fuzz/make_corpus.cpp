// Writes the seed corpora of the fuzz targets into the folder given (one subfolder per
// target): containers made through the module from real files and values, the same
// containers as restore inputs, system stream buffers in the layout the system's stream
// query fills, and records in the serialiser's byte form.
//
//   make_corpus <folder>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "container/value_names.h"
#include "fuzz/fuzz_env.h"
#include "kernel/records.h"
#include "restorer/hv_restorer.h"
#include "storage/storage_event_record.h"
#include "streams/stream_list.h"

using namespace hv;
using namespace hv::fuzz;

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteSeed(const std::string& folder, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  Require(out.good(), "cannot write a seed");
}

// A container of the storage's kind at path: key and mode as the storage sets them.
hOBJECT NewStoredContainer(const std::string& path) {
  std::remove(path.c_str());
  std::ofstream(path).close();  // an empty file, then opened for rewriting
  hOBJECT c = OpenStoredContainer(Root(), path, true);
  Require(c != nullptr, "cannot make a container");
  return c;
}

void SetValue(hOBJECT c, const char* name, const Bytes& value) {
  const PosIoSpTable& m = *ObjTable<PosIoSpTable>(c);
  Require(HV_SUCCEEDED(
              m.SetNamedProp(c, nullptr, name, value.data(), static_cast<tDWORD>(value.size()))),
          "SetNamedProp failed");
}

void WriteData(hOBJECT c, const Bytes& data) {
  const PosIoSpTable& m = *ObjTable<PosIoSpTable>(c);
  tDWORD count = 0;
  Require(HV_SUCCEEDED(m.SeekWrite(c, &count, 0, data.data(), static_cast<tDWORD>(data.size()))),
          "SeekWrite failed");
}

// The containers: named (seed name, bytes).
std::vector<std::pair<std::string, Bytes>> Containers() {
  std::vector<std::pair<std::string, Bytes>> out;
  const std::string path = Scratch() + "/seed.zrq";

  // A real file captured by the restorer: full name, attributes, times, security, content.
  {
    Bytes content;
    for (int i = 0; i < 700; ++i) content.push_back(static_cast<uint8_t>(i * 7 + 3));
    std::string source = WriteScratchFile("source.bin", content.data(), content.size());
    hOBJECT io = nullptr;
    Require(HV_SUCCEEDED(ObjCreate(Root(), &io, IID_IO, PID_NATIVE_IO)), "no native IO");
    PropSetStr(io, nullptr, PROP_FULL_NAME, source.c_str(), 0, CP_NARROW);
    PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY);
    PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ);
    Require(HV_SUCCEEDED(ObjCreateDone(io)), "cannot open the source file");
    hOBJECT restorer = nullptr;
    Require(HV_SUCCEEDED(ObjCreateQuick(Root(), &restorer, IID_HVRESTORER, PID_HV, 0)),
            "no restorer");
    hOBJECT c = NewStoredContainer(path);
    tERROR e = ObjTable<HVRestorerTable>(restorer)->StoreObject(restorer, io, c);
    Require(HV_SUCCEEDED(e), "StoreObject failed");
    SetValue(c, cNP_HV_ID, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    ObjClose(c);
    ObjClose(restorer);
    ObjClose(io);
    out.emplace_back("stored_file", ReadAll(path));
  }
  // Data and the storage's own records, a saved stream and an empty name.
  {
    hOBJECT c = NewStoredContainer(path);
    WriteData(c, Bytes(300, 0x41));
    SetValue(c, cNP_HV_ID, Bytes{8, 7, 6, 5, 4, 3, 2, 1});
    SetValue(c, cNP_HV_RESTORER_PID, Bytes{18, 0, 0, 0});
    SetValue(c, cNP_HV_STORE_TIME, Bytes{0, 1, 2, 3, 4, 5, 6, 7});
    SetValue(c, SavedStreamNameValueName(0).c_str(), Bytes{'s', 0, 't', 0, 0, 0});
    SetValue(c, SavedStreamValueName(0).c_str(), Bytes{'x', 'y', 'z'});
    SetValue(c, "", Bytes{0x5A});
    ObjClose(c);
    out.emplace_back("records", ReadAll(path));
  }
  // Values only, no data.
  {
    hOBJECT c = NewStoredContainer(path);
    SetValue(c, cNP_HV_FULLNAME, Bytes{'/', 0, 'x', 0, 0, 0});
    SetValue(c, cNP_HV_FILE_ATTRIBUTES, Bytes{0x20, 0, 0, 0});
    ObjClose(c);
    out.emplace_back("values_only", ReadAll(path));
  }
  // Data only.
  {
    hOBJECT c = NewStoredContainer(path);
    WriteData(c, Bytes{'h', 'e', 'l', 'l', 'o'});
    ObjClose(c);
    out.emplace_back("data_only", ReadAll(path));
  }
  std::remove(path.c_str());
  return out;
}

// A system stream buffer: records of (name as the system reports it, stream size).
Bytes SystemStreamBuffer(const std::vector<std::pair<std::u16string, int64_t>>& streams) {
  Bytes buffer;
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::u16string& name = streams[i].first;
    tDWORD name_bytes = static_cast<tDWORD>(name.size() * 2);
    tDWORD record = kStreamRecordHeader + RoundUp8(name_bytes);
    StreamRecord header{};
    header.NextEntryOffset = i + 1 < streams.size() ? record : 0;
    header.StreamNameLength = name_bytes;
    header.StreamSize = streams[i].second;
    header.StreamAllocationSize = (streams[i].second + 4095) / 4096 * 4096;
    size_t at = buffer.size();
    buffer.resize(at + record, 0);
    std::memcpy(buffer.data() + at, &header, sizeof(header));
    std::memcpy(buffer.data() + at + kStreamRecordHeader, name.data(), name_bytes);
  }
  return buffer;
}

void PutU32(Bytes* b, uint32_t x) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutField(Bytes* b, const Bytes& value) {
  PutU32(b, static_cast<uint32_t>(value.size()));
  b->insert(b->end(), value.begin(), value.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <folder>\n");
    return 2;
  }
  const std::string out = argv[1];

  for (const auto& [name, bytes] : Containers()) {
    WriteSeed(out + "/container", name, bytes);
    for (uint8_t replace : {0, 1}) {
      Bytes input{replace};
      input.insert(input.end(), bytes.begin(), bytes.end());
      WriteSeed(out + "/restore", name + (replace ? "_replace" : "_new"), input);
    }
  }

  WriteSeed(out + "/stream_list", "main_only", SystemStreamBuffer({{u"::$DATA", 700}}));
  WriteSeed(
      out + "/stream_list", "two_streams",
      SystemStreamBuffer({{u"::$DATA", 700}, {u":a:$DATA", 3}, {u":second stream:$DATA", 4096}}));
  WriteSeed(
      out + "/stream_list", "odd_names",
      SystemStreamBuffer({{u":$DATA", 0}, {u":x", 1}, {u":long name with \u00e9:$data", 12}}));

  // The storage's event record through the serialiser, and the all-kinds record of the
  // records target (type 0x7F01) written out field by field.
  {
    ScopedStorageEvent event(0x0102030405060708ull, ERR_NOT_FOUND);
    tDWORD n = 0;
    Require(hv::kernel::RecordsSerialize(event.record(), -1, nullptr, 0, &n, 3) == errOK,
            "size query failed");
    Bytes bytes(n);
    Require(hv::kernel::RecordsSerialize(event.record(), -1, bytes.data(), n, &n, 3) == errOK,
            "serialise failed");
    bytes.insert(bytes.begin(), 1);
    WriteSeed(out + "/records", "storage_event", bytes);
  }
  {
    Bytes b{0};
    PutU32(&b, hv::kernel::kRecordMagic);
    PutU32(&b, 0x7F01);
    PutU32(&b, 8);
    PutField(&b, {0xA1});
    PutField(&b, {0xC3, 0xB2});
    PutField(&b, {7, 6, 5, 4});
    PutField(&b, {8, 7, 6, 5, 4, 3, 2, 1});
    PutField(&b, {0xFF, 0xFF, 0xFF, 0xFF});
    PutField(&b, {1, 0, 0, 0, 0, 0, 0, 0x80});
    PutField(&b, {0, 1, 2, 3, 4, 5, 6});
    PutField(&b, {'h', 'e', 'l', 'l', 'o'});
    WriteSeed(out + "/records", "all_kinds", b);
  }
  CheckNothingAlive("make_corpus");
  std::printf("make_corpus: seeds written to %s\n", out.c_str());
  return 0;
}
