// Typed calls into the module's objects through the external method tables the kernel keeps
// for their interfaces: entry N of HVStorage's table reaches its method N, and entry N of a
// container's (PosIO_SP) table its method N.
#pragma once

#include <cstdint>
#include <string>

#include "host/abi/abi.h"

namespace hv::kernel {
class Kernel;
}

namespace hvq {

// Count types of GetCount.
constexpr tDWORD cCOUNT_TOTAL = 0;
constexpr tDWORD cCOUNT_READONLY = 1;
constexpr tDWORD cCOUNT_SYSTEM = 2;
constexpr tDWORD cCOUNT_TOTAL_SIZE = 3;
constexpr tDWORD cCOUNT_REFRESH = 0x80000000u;

// One HVStorage object. Every call returns the method's result code; a storage whose
// interface has no external table (the module is not loaded) answers ERR_NOT_INITIALIZED.
class StorageClient {
 public:
  StorageClient(hv::kernel::Kernel& kernel, hOBJECT storage);

  hOBJECT object() const { return storage_; }

  // Stores source with the restorer of plug-in restorer_pid (0: the module's own) and an
  // information record (or null); the identifier and an open container if asked.
  tERROR StoreObject(hOBJECT source, tPID restorer_pid, SerializableRecord* info,
                     hOBJECT* out_container, tQWORD* out_id);
  // Recreates stored object id at target (a NUL-terminated UTF-16LE full name, or null for
  // the name it was stored under); replace not 0 lets it replace an existing file.
  tERROR RestoreObject(tQWORD id, const char16_t* target, tDWORD replace);
  // Removes stored object id from the store.
  tERROR DeleteObject(tQWORD id);
  // Opens stored object id as a container (writable if asked); fills info when given.
  tERROR GetObject(hOBJECT* out_container, tQWORD id, tBOOL writable, SerializableRecord* info);
  // One of the counts (cCOUNT_*).
  tERROR GetCount(tDWORD* out_count, tDWORD count_type);
  // The identifier (and, if asked, the open container) of the index-th visible object file.
  tERROR GetObjectByIndex(hOBJECT* out_container, tQWORD* out_id, tDWORD index, tBOOL writable,
                          SerializableRecord* info);
  // Replaces the information record of stored object id.
  tERROR UpdateObjectInfo(tQWORD id, SerializableRecord* info);

 private:
  template <typename Fn>
  Fn Method(int slot) const;

  hOBJECT storage_;
  const void* table_;
};

// One open container; closed (ObjClose) when the holder goes.
class Container {
 public:
  Container(hv::kernel::Kernel& kernel, hOBJECT container);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  hOBJECT object() const { return container_; }

  // Reads up to size bytes of content at pos; *out_count gets the bytes read.
  tERROR SeekRead(tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size);
  // The size of the content in bytes.
  tERROR GetSize(tQWORD* out_size);
  // The value of a named property; a null buffer with size 0 asks for its size.
  tERROR GetNamedProp(tDWORD* out_size, const char* name, void* buffer, tDWORD size);
  // The name (with its NUL) of the index-th named property.
  tERROR EnumNamedProp(tDWORD* out_size, tDWORD index, void* buffer, tDWORD size);

  // Stores size bytes under a named property (a container open for writing), in memory
  // until the next Flush or the close.
  tERROR SetNamedProp(const char* name, const void* value, tDWORD size);
  // Writes the header and the named properties to the file and makes them durable.
  tERROR Flush();

  // The whole value of a named property into *out.
  tERROR ReadNamedProp(const char* name, std::string* out);

 private:
  template <typename Fn>
  Fn Method(int slot) const;

  hOBJECT container_;
  const void* table_;
};

}  // namespace hvq
