// Typed calls into the module's objects through the external method tables the kernel keeps
// for their interfaces: a storage's table is the module's HVStorageTable, a container's its
// PosIoSpTable. This is the one client wrapper of both; hvq and the end-to-end tests use it.
#pragma once

#include <cstdint>
#include <string>

#include "container/posio_sp.h"
#include "host/abi/abi.h"
#include "storage/counters.h"
#include "storage/hv_storage.h"

namespace hv::kernel {
class Kernel;
}

namespace hvq {

using hv::cCOUNT_READONLY;
using hv::cCOUNT_REFRESH;
using hv::cCOUNT_SYSTEM;
using hv::cCOUNT_TOTAL;
using hv::cCOUNT_TOTAL_SIZE;

// One HVStorage object. Every call returns the method's result code; an object whose
// interface has no external table (not a storage, or the module is not loaded) answers
// ERR_UNSUPPORTED_INTERFACE.
class StorageClient {
 public:
  StorageClient(const hv::kernel::Kernel& kernel, hOBJECT storage);

  hOBJECT object() const { return storage_; }
  // Whether the object has the storage's external table.
  bool valid() const { return table_ != nullptr; }

  // Stores source with the restorer of plug-in restorer_pid (0: the module's own) and an
  // information record (or null); the identifier and an open container if asked.
  tERROR StoreObject(hOBJECT source, tPID restorer_pid = 0, SerializableRecord* info = nullptr,
                     hOBJECT* out_container = nullptr, tQWORD* out_id = nullptr) const;
  // Recreates stored object id at target (a NUL-terminated UTF-16LE full name, or null for
  // the name it was stored under); replace not 0 lets it replace an existing file.
  tERROR RestoreObject(tQWORD id, const char16_t* target = nullptr, tDWORD replace = 0) const;
  // Removes stored object id from the store.
  tERROR DeleteObject(tQWORD id) const;
  // Opens stored object id as a container (writable if asked); fills info when given. The
  // caller closes *out_container.
  tERROR GetObject(hOBJECT* out_container, tQWORD id, bool writable = false,
                   SerializableRecord* info = nullptr) const;
  // One of the counts (cCOUNT_*, optionally | cCOUNT_REFRESH).
  tERROR GetCount(tDWORD* out_count, tDWORD count_type) const;
  // The identifier (and, if asked, the open container) of the index-th visible object file.
  tERROR GetObjectByIndex(hOBJECT* out_container, tQWORD* out_id, tDWORD index,
                          bool writable = false, SerializableRecord* info = nullptr) const;
  // Replaces the information record of stored object id.
  tERROR UpdateObjectInfo(tQWORD id, SerializableRecord* info) const;

 private:
  hOBJECT storage_;
  const hv::HVStorageTable* table_;
};

// One open container; closed (ObjClose) when the holder goes.
class Container {
 public:
  Container(const hv::kernel::Kernel& kernel, hOBJECT container);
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
  hOBJECT container_;
  const hv::PosIoSpTable* table_;
};

}  // namespace hvq
