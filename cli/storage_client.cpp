/*
 * Forwards calls on storage objects and containers to method tables that the kernel supplies. The
 * constructor looks the table up once, and each call passes the object's handle along with its
 * arguments; without a table the answer is ERR_UNSUPPORTED_INTERFACE. The two classes differ in
 * ownership: StorageClient borrows its handle, and whoever made the object closes it, while
 * Container closes its own. A container handle obtained through GetObject can thus be handed to a
 * Container, which then answers for it.
 */
#include "cli/storage_client.h"

#include "kernel/kernel.h"

namespace hvq {

// The cast is unchecked, and valid() tests only for null, so the handle passed in must be a
// storage's. The kernel is used for the lookup and not kept.
StorageClient::StorageClient(const hv::kernel::Kernel& kernel, hOBJECT storage)
    : storage_(storage),
      table_(static_cast<const hv::HVStorageTable*>(kernel.ExternalTable(storage))) {}

tERROR StorageClient::StoreObject(hOBJECT source, tPID restorer_pid, SerializableRecord* info,
                                  hOBJECT* out_container, tQWORD* out_id) const {
  return valid() ? table_->StoreObject(storage_, source, restorer_pid, info, out_container, out_id)
                 : ERR_UNSUPPORTED_INTERFACE;
}

tERROR StorageClient::RestoreObject(tQWORD id, const char16_t* target, tDWORD replace) const {
  return valid() ? table_->RestoreObject(storage_, id, target, replace) : ERR_UNSUPPORTED_INTERFACE;
}

tERROR StorageClient::DeleteObject(tQWORD id) const {
  return valid() ? table_->DeleteObject(storage_, id) : ERR_UNSUPPORTED_INTERFACE;
}

// The method table takes the flag as a number, hence 1 or 0 for writable.
tERROR StorageClient::GetObject(hOBJECT* out_container, tQWORD id, bool writable,
                                SerializableRecord* info) const {
  return valid() ? table_->GetObject(storage_, out_container, id, writable ? 1 : 0, info)
                 : ERR_UNSUPPORTED_INTERFACE;
}

tERROR StorageClient::GetCount(tDWORD* out_count, tDWORD count_type) const {
  return valid() ? table_->GetCount(storage_, out_count, count_type) : ERR_UNSUPPORTED_INTERFACE;
}

// Session::ListIds passes a null out_container to get identifiers without opening anything.
tERROR StorageClient::GetObjectByIndex(hOBJECT* out_container, tQWORD* out_id, tDWORD index,
                                       bool writable, SerializableRecord* info) const {
  return valid() ? table_->GetObjectByIndex(storage_, out_container, out_id, index,
                                            writable ? 1 : 0, info)
                 : ERR_UNSUPPORTED_INTERFACE;
}

tERROR StorageClient::UpdateObjectInfo(tQWORD id, SerializableRecord* info) const {
  return valid() ? table_->UpdateObjectInfo(storage_, id, info) : ERR_UNSUPPORTED_INTERFACE;
}

// Takes over the handle, so the caller must not close it as well. A null handle is allowed: there
// is no lookup, each call then gives ERR_UNSUPPORTED_INTERFACE, and the destructor closes nothing.
Container::Container(const hv::kernel::Kernel& kernel, hOBJECT container)
    : container_(container),
      table_(container != nullptr
                 ? static_cast<const hv::PosIoSpTable*>(kernel.ExternalTable(container))
                 : nullptr) {}

Container::~Container() {
  if (container_ != nullptr) ObjClose(container_);
}

tERROR Container::SeekRead(tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size) {
  return table_ != nullptr ? table_->SeekRead(container_, out_count, pos, buffer, size)
                           : ERR_UNSUPPORTED_INTERFACE;
}

tERROR Container::GetSize(tQWORD* out_size) {
  return table_ != nullptr ? table_->GetSize(container_, out_size, 0) : ERR_UNSUPPORTED_INTERFACE;
}

tERROR Container::GetNamedProp(tDWORD* out_size, const char* name, void* buffer, tDWORD size) {
  return table_ != nullptr ? table_->GetNamedProp(container_, out_size, name, buffer, size)
                           : ERR_UNSUPPORTED_INTERFACE;
}

tERROR Container::EnumNamedProp(tDWORD* out_size, tDWORD index, void* buffer, tDWORD size) {
  return table_ != nullptr ? table_->EnumNamedProp(container_, out_size, index, buffer, size)
                           : ERR_UNSUPPORTED_INTERFACE;
}

tERROR Container::SetNamedProp(const char* name, const void* value, tDWORD size) {
  return table_ != nullptr ? table_->SetNamedProp(container_, nullptr, name, value, size)
                           : ERR_UNSUPPORTED_INTERFACE;
}

tERROR Container::Flush() {
  return table_ != nullptr ? table_->Flush(container_) : ERR_UNSUPPORTED_INTERFACE;
}

// *out is meaningful only on success. A 300-byte value takes one call; for one of 2000 bytes the
// first call fails with ERR_BUFFER_TOO_SMALL and size 2000, and a second call fills a string of
// that length.
tERROR Container::ReadNamedProp(const char* name, std::string* out) {
  // Most values are small: one lookup reads them; a larger one is sized, then read.
  char small[512];
  tDWORD size = 0;
  tERROR e = GetNamedProp(&size, name, small, sizeof(small));
  if (HV_SUCCEEDED(e)) {
    // The reported size is capped at the buffer's, so the copy cannot run past the end of small.
    out->assign(small, size < sizeof(small) ? size : sizeof(small));
    return errOK;
  }
  // This one failure leads on to the second read, which relies on size now holding the length
  // needed.
  if (e != ERR_BUFFER_TOO_SMALL) return e;
  out->assign(size, '\0');
  if (size == 0) return errOK;
  tDWORD got = 0;
  e = GetNamedProp(&got, name, out->data(), size);
  // There is no third try: if the second read fails too, its code goes to the caller, and *out
  // keeps the length set for that read.
  if (HV_FAILED(e)) return e;
  // A value that got shorter between the two calls is cut to what was read, so no padding zeros
  // remain at its end.
  out->resize(got < size ? got : size);
  return errOK;
}

}  // namespace hvq
