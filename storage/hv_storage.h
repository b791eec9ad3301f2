// HVStorage: the store. One storage object is bound to one folder; every stored object is
// one container file in it, named after the object's 64-bit identifier.
#pragma once

#include <atomic>

#include "host/abi/abi.h"

namespace hv {

// The object data of an HVStorage object (zero-filled by the host at creation).
//
// Locking: m_hLock guards the folder path, the folder enumerator and its cursor, the size
// limit and the counts (see storage_lock.h for who holds it how). A few fields are also
// read or written without the lock (m_bInitialized by every method, the counts and the
// cursor by the later store and count operations); every access to those goes through
// LoadRelaxed/StoreRelaxed below, so such a race is a defined one.
struct HVStorageData {
  tDWORD m_nUserValue;   // PROP_HV_USER_DWORD, read and written by the host; never looked at
  tQWORD m_nSizeLimit;   // PROP_HV_SIZE_LIMIT in bytes; 0 means no limit
  hOBJECT m_hFolderPtr;  // native ObjPtr over the storage folder
  int32_t m_nCursor;  // index of the visible object file m_hFolderPtr stands on; -1, -2: see below
  hOBJECT m_hFolderPath;    // string object holding the folder path (PROP_HV_FOLDER)
  hOBJECT m_hLock;          // the storage's lock, entered shared or exclusive
  tBOOL m_bInitialized;     // 1 once Init succeeded
  tDWORD m_nCount;          // cached number of visible object files; 0 means not known
  tDWORD m_nSystemCount;    // cached number of object files with the system bit
  tDWORD m_nReadOnlyCount;  // cached number of object files with the read-only bit
  tQWORD m_nTotalSize;      // total size in bytes of the counted object files
};

inline HVStorageData* StorageData(hOBJECT storage) { return ObjData<HVStorageData>(storage); }

// m_nCursor markers: the enumerator was reset and stands before the first file; the
// position has to be found again. Compared with an index as unsigned numbers, both are
// greater than every real index.
constexpr int32_t kCursorReset = -1;
constexpr int32_t kCursorLost = -2;

// The enumeration mask of object files: 16 characters, then ".zrq".
constexpr char OBJECT_FILE_MASK[] = "????????????????.zrq";

// Relaxed atomic views of a field of the object data. A 64-bit field on a build whose
// alignment of 64-bit fields is too small for an atomic view (a 32-bit build) is read and
// written plainly: a reader there may see a half-done update, which the counts accept.
template <typename T>
inline T LoadRelaxed(const T& field) {
  if constexpr (alignof(T) >= std::atomic_ref<T>::required_alignment) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
  } else {
    return field;
  }
}
template <typename T>
inline void StoreRelaxed(T& field, T value) {
  if constexpr (alignof(T) >= std::atomic_ref<T>::required_alignment) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
  } else {
    field = value;
  }
}

// Whether Init succeeded on the storage (read without the lock).
inline bool IsInitialized(hOBJECT storage) {
  return LoadRelaxed(StorageData(storage)->m_bInitialized) != 0;
}

// The methods of HVStorage, in slot order; each takes the storage object first and returns a
// result code.
struct HVStorageTable {
  // 0: stores source with the restorer of plug-in restorer_pid (0: PID_HV) and the caller's
  // information record (or null); gives the open container and the identifier if asked.
  tERROR (*StoreObject)(hOBJECT obj, hOBJECT source, tPID restorer_pid, SerializableRecord* info,
                        hOBJECT* out_container, tQWORD* out_id);
  // 1: recreates the file of stored object id at target (a UTF-16LE full name, or null for
  // the stored one); flags not 0 replace an existing file.
  tERROR (*RestoreObject)(hOBJECT obj, tQWORD id, const char16_t* target, tDWORD flags);
  // 2: removes stored object id.
  tERROR (*DeleteObject)(hOBJECT obj, tQWORD id);
  // 3: opens stored object id as a container (writable if asked); fills info if given.
  tERROR (*GetObject)(hOBJECT obj, hOBJECT* out_container, tQWORD id, tBOOL writable,
                      SerializableRecord* info);
  // 4: one of the counts (count type).
  tERROR (*GetCount)(hOBJECT obj, tDWORD* out_count, tDWORD count_type);
  // 5: opens the index-th visible stored object.
  tERROR (*GetObjectByIndex)(hOBJECT obj, hOBJECT* out_container, tQWORD* out_id, tDWORD index,
                             tBOOL writable, SerializableRecord* info);
  // 6: replaces the information record of stored object id.
  tERROR (*UpdateObjectInfo)(hOBJECT obj, tQWORD id, SerializableRecord* info);
};
static_assert(sizeof(HVStorageTable) == 7 * sizeof(void*), "HVStorage has 7 methods");

// Registers HVStorage (IID_HV, PID_HV) on root; a failure is traced at level 200 and
// returned.
tERROR RegisterHVStorage(hOBJECT root);

// The tables registered for HVStorage: the internal table, and the interface table that
// ObjectNew installs.
const InternalTable& HVStorageInternalTable();
const HVStorageTable& HVStorageMethods();

}  // namespace hv
