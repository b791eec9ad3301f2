#include "cli/storage_client.h"

#include "kernel/kernel.h"

namespace hvq {
namespace {

typedef void (*tENTRY)();

// Method types, the object first, as the interfaces define them.
typedef tERROR (*tStoreObject)(hOBJECT, hOBJECT, tPID, SerializableRecord*, hOBJECT*, tQWORD*);
typedef tERROR (*tRestoreObject)(hOBJECT, tQWORD, const char16_t*, tDWORD);
typedef tERROR (*tDeleteObject)(hOBJECT, tQWORD);
typedef tERROR (*tGetObject)(hOBJECT, hOBJECT*, tQWORD, tBOOL, SerializableRecord*);
typedef tERROR (*tGetCount)(hOBJECT, tDWORD*, tDWORD);
typedef tERROR (*tGetObjectByIndex)(hOBJECT, hOBJECT*, tQWORD*, tDWORD, tBOOL, SerializableRecord*);
typedef tERROR (*tUpdateObjectInfo)(hOBJECT, tQWORD, SerializableRecord*);

typedef tERROR (*tSeekRead)(hOBJECT, tDWORD*, tQWORD, void*, tDWORD);
typedef tERROR (*tGetSize)(hOBJECT, tQWORD*, tDWORD);
typedef tERROR (*tGetNamedProp)(hOBJECT, tDWORD*, const char*, void*, tDWORD);
typedef tERROR (*tEnumNamedProp)(hOBJECT, tDWORD*, tDWORD, void*, tDWORD);
typedef tERROR (*tSetNamedProp)(hOBJECT, tDWORD*, const char*, const void*, tDWORD);
typedef tERROR (*tFlush)(hOBJECT);

// Slots of HVStorage's external table.
enum StorageSlot { kStore = 0, kRestore, kDelete, kGet, kCount, kGetByIndex, kUpdate };
// Slots of a container's external table.
enum ContainerSlot {
  kSeekRead = 0,
  kGetSize = 2,
  kFlush = 4,
  kGetNamedProp = 8,
  kSetNamedProp = 9,
  kEnumNamedProp = 11
};

template <typename Fn>
Fn Entry(const void* table, int slot) {
  if (table == nullptr) return nullptr;
  return reinterpret_cast<Fn>(static_cast<const tENTRY*>(table)[slot]);
}

}  // namespace

StorageClient::StorageClient(hv::kernel::Kernel& kernel, hOBJECT storage)
    : storage_(storage), table_(kernel.ExternalTable(storage)) {}

template <typename Fn>
Fn StorageClient::Method(int slot) const {
  return Entry<Fn>(table_, slot);
}

tERROR StorageClient::StoreObject(hOBJECT source, tPID pid, SerializableRecord* info,
                                  hOBJECT* out_container, tQWORD* out_id) {
  auto fn = Method<tStoreObject>(kStore);
  return fn == nullptr ? ERR_NOT_INITIALIZED
                       : fn(storage_, source, pid, info, out_container, out_id);
}

tERROR StorageClient::RestoreObject(tQWORD id, const char16_t* target, tDWORD replace) {
  auto fn = Method<tRestoreObject>(kRestore);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(storage_, id, target, replace);
}

tERROR StorageClient::DeleteObject(tQWORD id) {
  auto fn = Method<tDeleteObject>(kDelete);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(storage_, id);
}

tERROR StorageClient::GetObject(hOBJECT* out_container, tQWORD id, tBOOL writable,
                                SerializableRecord* info) {
  auto fn = Method<tGetObject>(kGet);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(storage_, out_container, id, writable, info);
}

tERROR StorageClient::GetCount(tDWORD* out_count, tDWORD count_type) {
  auto fn = Method<tGetCount>(kCount);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(storage_, out_count, count_type);
}

tERROR StorageClient::GetObjectByIndex(hOBJECT* out_container, tQWORD* out_id, tDWORD index,
                                       tBOOL writable, SerializableRecord* info) {
  auto fn = Method<tGetObjectByIndex>(kGetByIndex);
  return fn == nullptr ? ERR_NOT_INITIALIZED
                       : fn(storage_, out_container, out_id, index, writable, info);
}

tERROR StorageClient::UpdateObjectInfo(tQWORD id, SerializableRecord* info) {
  auto fn = Method<tUpdateObjectInfo>(kUpdate);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(storage_, id, info);
}

Container::Container(hv::kernel::Kernel& kernel, hOBJECT container)
    : container_(container),
      table_(container != nullptr ? kernel.ExternalTable(container) : nullptr) {}

Container::~Container() {
  if (container_ != nullptr) ObjClose(container_);
}

template <typename Fn>
Fn Container::Method(int slot) const {
  return Entry<Fn>(table_, slot);
}

tERROR Container::SeekRead(tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size) {
  auto fn = Method<tSeekRead>(kSeekRead);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(container_, out_count, pos, buffer, size);
}

tERROR Container::GetSize(tQWORD* out_size) {
  auto fn = Method<tGetSize>(kGetSize);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(container_, out_size, 0);
}

tERROR Container::GetNamedProp(tDWORD* out_size, const char* name, void* buffer, tDWORD size) {
  auto fn = Method<tGetNamedProp>(kGetNamedProp);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(container_, out_size, name, buffer, size);
}

tERROR Container::EnumNamedProp(tDWORD* out_size, tDWORD index, void* buffer, tDWORD size) {
  auto fn = Method<tEnumNamedProp>(kEnumNamedProp);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(container_, out_size, index, buffer, size);
}

tERROR Container::SetNamedProp(const char* name, const void* value, tDWORD size) {
  auto fn = Method<tSetNamedProp>(kSetNamedProp);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(container_, nullptr, name, value, size);
}

tERROR Container::Flush() {
  auto fn = Method<tFlush>(kFlush);
  return fn == nullptr ? ERR_NOT_INITIALIZED : fn(container_);
}

tERROR Container::ReadNamedProp(const char* name, std::string* out) {
  // Most values are small: one lookup reads them; a larger one is sized, then read.
  char small[512];
  tDWORD size = 0;
  tERROR e = GetNamedProp(&size, name, small, sizeof(small));
  if (HV_SUCCEEDED(e)) {
    out->assign(small, size < sizeof(small) ? size : sizeof(small));
    return errOK;
  }
  if (e != ERR_BUFFER_TOO_SMALL) return e;
  out->assign(size, '\0');
  if (size == 0) return errOK;
  tDWORD got = 0;
  e = GetNamedProp(&got, name, out->data(), size);
  if (HV_FAILED(e)) return e;
  out->resize(got < size ? got : size);
  return errOK;
}

}  // namespace hvq
