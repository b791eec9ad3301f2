// Fuzz target: a container file of any bytes, opened as the storage opens a stored object
// for reading; its data read and every named value listed and read. Every answer must be a
// result code, a listed name must hold its NUL inside the bytes copied, a value or name
// never reported longer than the file, and nothing may be left alive.
#include <cstdint>
#include <cstring>
#include <vector>

#include "container/posio_sp.h"
#include "fuzz/fuzz_env.h"

using namespace hv;
using namespace hv::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hOBJECT root = Root();
  std::string path = WriteScratchFile("c.zrq", data, size);
  hOBJECT c = OpenStoredContainer(root, path, false);
  if (c != nullptr) {
    const PosIoSpTable& m = *ObjTable<PosIoSpTable>(c);
    tQWORD data_size = 0;
    m.GetSize(c, &data_size, 0);
    std::vector<uint8_t> piece(4096);
    tQWORD bound = data_size < size + 4096 ? data_size : size + 4096;
    for (tQWORD pos = 0; pos < bound; pos += piece.size()) {
      tDWORD count = 0;
      tERROR e = m.SeekRead(c, &count, pos, piece.data(), static_cast<tDWORD>(piece.size()));
      Require(count <= piece.size(), "SeekRead reports more than it was asked");
      if (HV_FAILED(e) || count < piece.size()) break;
    }
    bool retried = false;
    for (tDWORD index = 0; index < 100000; ++index) {
      tDWORD name_length = 0;
      tERROR e = m.EnumNamedProp(c, &name_length, index, nullptr, 0);
      if (e == ERR_CORRUPTED && !retried) {
        retried = true;  // the damage is reported once; what was read before it stays
        e = m.EnumNamedProp(c, &name_length, index, nullptr, 0);
      }
      if (HV_FAILED(e)) break;
      Require(name_length >= 1 && name_length <= size, "a name longer than the file");
      std::vector<char> name(name_length);
      tDWORD copied = 0;
      Require(m.EnumNamedProp(c, &copied, index, name.data(), name_length) == errOK,
              "a listed name cannot be copied");
      Require(std::memchr(name.data(), '\0', name.size()) != nullptr,
              "a listed name without its NUL");
      tDWORD value_length = 0;
      if (HV_FAILED(m.GetNamedProp(c, &value_length, name.data(), nullptr, 0))) continue;
      Require(value_length <= size, "a value longer than the file");
      if (value_length == 0) continue;
      std::vector<uint8_t> value(value_length);
      tDWORD got = 0;
      Require(m.GetNamedProp(c, &got, name.data(), value.data(), value_length) == errOK &&
                  got == value_length,
              "a value cannot be read at its own length");
    }
    ObjClose(c);
  }
  CheckNothingAlive("container");
  return 0;
}
