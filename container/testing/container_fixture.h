// The fixture of the container's tests: a fresh kernel with the module loaded and a fresh
// folder per test, containers made on real files through the kernel, the files' bytes read
// and written directly, and an in-memory IO that records every write it is given.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "container/posio_sp.h"
#include "host/abi/abi.h"
#include "kernel/testing/kernel_test.h"

namespace hv::testing {

typedef std::vector<tBYTE> Bytes;

Bytes BytesOf(const std::string& text);
// size bytes of a pattern that does not repeat with any short period.
Bytes Pattern(size_t size, tBYTE seed);

// The scrambling rule written out byte by byte: byte i of plain XOR key[(pos + i) mod key
// length]. An empty key leaves the bytes as they are.
Bytes Scrambled(const Bytes& plain, const Bytes& key, tQWORD pos);

// Files, read and written directly (not through the kernel).
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);

// The header at the start of bytes (zeros where they are too short), and a header's bytes.
ContainerHeader HeaderOf(const Bytes& bytes);
Bytes HeaderBytes(const ContainerHeader& header);

// One record of a property region as the file holds it: RecordLength in the clear, then the
// NamedPropRecord (NameLength, name with its NUL, value) scrambled from position 0.
Bytes FileRecord(const std::string& name, const Bytes& value, const Bytes& key);

// A container file built by hand: a fresh header (mode), data scrambled from 0, then records.
Bytes ContainerFile(tDWORD mode, const Bytes& key, const Bytes& data,
                    const std::vector<std::pair<std::string, Bytes>>& records);

// How a test container is made.
struct ContainerSetup {
  std::string path;         // PROP_FULL_NAME (unused when hashed_io is given)
  tDWORD open_mode = 0x72;  // a new stored object
  tDWORD access = ACCESS_READ_WRITE;
  bool set_key = true;
  Bytes key;  // empty: the fixture's key
  bool set_mode = true;
  tDWORD scramble_mode = SCRAMBLE_XOR;
  hOBJECT hashed_io = nullptr;  // an IO of the test's own, put into PROP_HASHED_IO
};

class ContainerTest : public KernelTest {
 protected:
  void SetUp() override;

  // A path in the test's folder.
  std::string Path(const std::string& name);
  // The fixture's 8-byte key.
  static const Bytes& Key();

  // Makes and finishes a container as setup says. *done_result (if given) gets the result of
  // ObjCreateDone; on failure the unfinished object is closed and null is returned.
  hOBJECT Open(const ContainerSetup& setup, tERROR* done_result = nullptr);
  // The usual three: a new file written (0x72, 3), an existing one rewritten (0x71, 3) and
  // one read (0x41, 1), all with the fixture's key and XOR mode.
  hOBJECT OpenNew(const std::string& path);
  hOBJECT OpenWritable(const std::string& path);
  hOBJECT OpenReadOnly(const std::string& path);

  static const PosIoSpTable& M(hOBJECT container) { return *ObjTable<PosIoSpTable>(container); }
  static PosIoSpData& D(hOBJECT container) { return *ObjData<PosIoSpData>(container); }

  // The file's attributes, read through a native IO of the test's own (metadata access only).
  tDWORD FileAttributes(const std::string& path);
  // Sets them the same way; false on failure.
  bool SetFileAttributes(const std::string& path, tDWORD attributes);

  // The whole data region of a container, read through SeekRead.
  static Bytes DataOf(hOBJECT container);
  // The names of a container's values in its order, through EnumNamedProp.
  static std::vector<std::string> NamesOf(hOBJECT container);
  // A value through GetNamedProp (empty when it cannot be read).
  static Bytes ValueOf(hOBJECT container, const std::string& name);
};

}  // namespace hv::testing
