// Real files for the restorer's tests: made and inspected through the platform's own file
// API, so that what the restorer captured and recreated is checked independently of the
// kernel objects it went through; and the kernel objects (native IOs, containers) the tests
// hand to the restorer.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/abi/abi.h"

namespace hv::testing {

typedef std::vector<tBYTE> Bytes;

Bytes Pattern(size_t size, tBYTE seed);
Bytes BytesOf(const std::string& text);

// The metadata of a file as the platform reports it.
struct FileFacts {
  Bytes content;
  tDWORD attributes = 0;
  tQWORD creation = 0, last_access = 0, last_write = 0;
  std::string security;                  // the platform's security record
  std::map<std::string, Bytes> streams;  // name (bytes) -> data
};

// A last-access time that reading the file does not move: the file systems here update an
// access time that is older than a day, or not later than the last write, on every read.
// Ten days ahead, at a 100 ns step.
tQWORD StableAccessTime();

// Creates (or replaces) the file at path with content; false on failure.
bool WriteFile(const std::string& path, const Bytes& content);
// Adds (or replaces) stream `name` of the file at path.
bool WriteStream(const std::string& path, const std::string& name, const Bytes& data);
// Sets attributes and the three times (0 keeps a time).
bool SetFileMeta(const std::string& path, tDWORD attributes, tQWORD creation, tQWORD last_access,
                 tQWORD last_write);
// Everything about the file; false (facts unspecified) when it cannot be opened.
bool ReadFacts(const std::string& path, FileFacts* facts);
bool Exists(const std::string& path);

// A finished native IO of the kernel on path (child of parent), or null.
hOBJECT OpenNative(hOBJECT parent, const std::string& path, tDWORD open_mode, tDWORD access);

// A finished container (PosIO_SP) on path, scrambled with a fixed key: a new one for writing
// (open mode 0x72, access 3) or an existing one for reading (open mode 0x41, access 1). Null
// on failure.
hOBJECT NewContainer(hOBJECT parent, const std::string& path);
hOBJECT OpenContainer(hOBJECT parent, const std::string& path);

// The named properties of a container, in its order.
std::vector<std::pair<std::string, Bytes>> NamedProps(hOBJECT container);
// One named property's value; empty when absent.
Bytes NamedProp(hOBJECT container, const std::string& name);
tERROR SetNamed(hOBJECT container, const std::string& name, const Bytes& value);
// The data region of a container (or any IO).
Bytes IoContent(hOBJECT io);

// A UTF-16LE text as the bytes of a named value, with its terminating NUL unit.
Bytes Utf16Value(const std::u16string& text);

}  // namespace hv::testing
