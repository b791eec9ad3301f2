// Typed client wrappers for the module's storage (HVStorage): each calls one external method
// through the table the kernel registered for the storage's interface, as any client of the
// kernel reaches it. They return the method's result, or ERR_UNSUPPORTED_INTERFACE when obj
// has no HVStorage table.
#pragma once

#include "host/abi/abi.h"
#include "kernel/kernel.h"
#include "storage/counters.h"
#include "storage/hv_storage.h"

namespace hv::clients {

// The external table of storage, or null when it is not an object with one.
inline const HVStorageTable* StorageTable(const hv::kernel::Kernel& kernel, hOBJECT storage) {
  return static_cast<const HVStorageTable*>(kernel.ExternalTable(storage));
}

// A storage object as a client holds it: the kernel that serves it and its handle.
class Storage {
 public:
  Storage(const hv::kernel::Kernel& kernel, hOBJECT storage)
      : m_pTable(StorageTable(kernel, storage)), m_hStorage(storage) {}

  hOBJECT handle() const { return m_hStorage; }
  bool valid() const { return m_pTable != nullptr; }

  // Stores source; restorer 0 is the module's own. out_container, out_id may be null.
  tERROR StoreObject(hOBJECT source, tPID restorer = 0, SerializableRecord* info = nullptr,
                     hOBJECT* out_container = nullptr, tQWORD* out_id = nullptr) const {
    return valid()
               ? m_pTable->StoreObject(m_hStorage, source, restorer, info, out_container, out_id)
               : ERR_UNSUPPORTED_INTERFACE;
  }
  // Recreates stored object id at target (UTF-16LE, null: the stored name); replace not 0
  // replaces an existing file.
  tERROR RestoreObject(tQWORD id, const char16_t* target = nullptr, tDWORD replace = 0) const {
    return valid() ? m_pTable->RestoreObject(m_hStorage, id, target, replace)
                   : ERR_UNSUPPORTED_INTERFACE;
  }
  tERROR DeleteObject(tQWORD id) const {
    return valid() ? m_pTable->DeleteObject(m_hStorage, id) : ERR_UNSUPPORTED_INTERFACE;
  }
  // Opens stored object id; the caller closes *out_container.
  tERROR GetObject(hOBJECT* out_container, tQWORD id, bool writable = false,
                   SerializableRecord* info = nullptr) const {
    return valid() ? m_pTable->GetObject(m_hStorage, out_container, id, writable ? 1 : 0, info)
                   : ERR_UNSUPPORTED_INTERFACE;
  }
  // One of the counts (cCOUNT_TOTAL, ..., optionally | cCOUNT_REFRESH).
  tERROR GetCount(tDWORD* out_count, tDWORD count_type) const {
    return valid() ? m_pTable->GetCount(m_hStorage, out_count, count_type)
                   : ERR_UNSUPPORTED_INTERFACE;
  }
  tERROR GetObjectByIndex(hOBJECT* out_container, tQWORD* out_id, tDWORD index,
                          bool writable = false, SerializableRecord* info = nullptr) const {
    return valid() ? m_pTable->GetObjectByIndex(m_hStorage, out_container, out_id, index,
                                                writable ? 1 : 0, info)
                   : ERR_UNSUPPORTED_INTERFACE;
  }
  tERROR UpdateObjectInfo(tQWORD id, SerializableRecord* info) const {
    return valid() ? m_pTable->UpdateObjectInfo(m_hStorage, id, info) : ERR_UNSUPPORTED_INTERFACE;
  }

 private:
  const HVStorageTable* m_pTable;
  hOBJECT m_hStorage;
};

}  // namespace hv::clients
