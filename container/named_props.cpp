// Named properties of PosIO_SP: values kept by name next to the data, one NamedPropRecord
// each in the record list (loaded on first need, written back by SerializeAll). Every change
// is made in memory only; the file follows at the next Flush or close.
#include <cstring>

#include "container/posio_sp_internal.h"

namespace hv::container {
namespace {

// Searches by name never reach this index.
constexpr tDWORD kNoIndex = 0xFFFFFFFF;

// A record copied out of the list, freed on every path.
class RecordCopy {
 public:
  explicit RecordCopy(hOBJECT owner) : owner_(owner) {}
  ~RecordCopy() {
    if (record_ != nullptr) MemFree(owner_, record_);
  }
  RecordCopy(const RecordCopy&) = delete;
  RecordCopy& operator=(const RecordCopy&) = delete;

  void** slot() { return &record_; }
  tDWORD* size_slot() { return &size_; }
  const void* get() const { return record_; }
  tDWORD size() const { return size_; }

 private:
  hOBJECT owner_;
  void* record_ = nullptr;
  tDWORD size_ = 0;
};

// Copies min(length, size) bytes into buffer (if given); a shorter buffer than length is
// ERR_BUFFER_TOO_SMALL, except for a length query (no buffer, size 0).
tERROR CopyOut(const void* bytes, tDWORD length, void* buffer, tDWORD size) {
  if (buffer != nullptr && size != 0) std::memcpy(buffer, bytes, length < size ? length : size);
  if (size < length && !(buffer == nullptr && size == 0)) return ERR_BUFFER_TOO_SMALL;
  return errOK;
}

}  // namespace

tERROR FindNamedProp(hOBJECT obj, tLISTITEM* out_item, const char* name, tDWORD index,
                     void** out_record, tDWORD* out_record_size) {
  PosIoSpData* d = Data(obj);
  *out_item = nullptr;
  hOBJECT list_obj = d->m_hNamedProps;
  if (list_obj == nullptr) return ERR_NOT_INITIALIZED;
  const DataListTable* list = List(list_obj);
  tLISTITEM item = nullptr;
  tERROR result = list->ListFirst(list_obj, &item);
  if (HV_FAILED(result)) return result;

  // The work buffer grows to the largest record met and is reused across the walk.
  void* work = nullptr;
  tDWORD capacity = 0;
  for (tDWORD k = 0;; ++k) {
    tDWORD n = 0;
    result = list->ListGetData(list_obj, &n, item, nullptr, 0);
    if (HV_SUCCEEDED(result) && (work == nullptr || n > capacity)) {
      void* grown = work;
      result = MemRealloc(obj, &grown, work, n);
      if (HV_SUCCEEDED(result)) {
        work = grown;
        capacity = n;
      }
    }
    if (HV_SUCCEEDED(result)) result = list->ListGetData(list_obj, &n, item, work, n);
    if (HV_FAILED(result)) {
      // A record that could not be read is not a record that does not match: passing it by
      // would report a value that is there as missing.
      if (work != nullptr) MemFree(obj, work);
      return result;
    }
    if (CheckNamedPropRecord(work, n)) {
      bool found = (name != nullptr && std::strcmp(RecordName(work), name) == 0) || k == index;
      if (found) {
        *out_item = item;
        if (out_record != nullptr) {
          *out_record = work;
        } else {
          MemFree(obj, work);
        }
        if (out_record_size != nullptr) *out_record_size = n;
        return result;
      }
    }
    tERROR next = list->ListNext(list_obj, &item);
    if (HV_FAILED(next)) {
      if (work != nullptr) MemFree(obj, work);
      return next;
    }
  }
}

tERROR GetNamedProp(hOBJECT obj, tDWORD* out_size, const char* name, void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  if (name == nullptr) return ERR_INVALID_PARAMETER;
  if ((size == 0 && out_size == nullptr) || (size != 0 && buffer == nullptr)) return ERR_INVALID_PARAMETER;
  if (d->m_Header.PropsCount == 0) return ERR_NOT_FOUND;

  tDWORD v = 0;
  tERROR result = LoadNamedProps(obj);
  if (HV_SUCCEEDED(result)) {
    tLISTITEM item = nullptr;
    RecordCopy record(obj);
    result = FindNamedProp(obj, &item, name, kNoIndex, record.slot(), record.size_slot());
    if (HV_SUCCEEDED(result)) {
      v = RecordValueLength(record.get(), record.size());
      tERROR copied = CopyOut(RecordValue(record.get()), v, buffer, size);
      if (HV_FAILED(copied)) result = copied;
    }
  }
  if (out_size != nullptr) *out_size = v;
  return result;
}

tERROR SetNamedProp(hOBJECT obj, tDWORD* out_size, const char* name, const void* value, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  if (name == nullptr || value == nullptr || size == 0) return ERR_INVALID_PARAMETER;
  // A record above the largest one a region may hold would make the container unloadable.
  const size_t name_length = std::strlen(name) + 1;
  const tQWORD record_length = kNamedPropHeadSize + tQWORD{name_length} + size;
  if (record_length > kMaxRecordLength) return ERR_INVALID_PARAMETER;
  if (!d->m_bWritable) return ERR_ACCESS_DENIED;

  tERROR result = LoadNamedProps(obj);
  if (HV_SUCCEEDED(result)) {
    // The new record goes in before the old one of the name comes out, so a failure on the
    // way leaves the values as they were.
    RecordCopy record(obj);
    result = MemAlloc(obj, record.slot(), static_cast<tDWORD>(record_length));
    tLISTITEM old_item = nullptr;
    if (HV_SUCCEEDED(result)) {
      tBYTE* bytes = static_cast<tBYTE*>(*record.slot());
      const tDWORD l = static_cast<tDWORD>(name_length);
      std::memcpy(bytes, &l, sizeof(l));
      std::memcpy(bytes + kNamedPropHeadSize, name, name_length);
      std::memcpy(bytes + kNamedPropHeadSize + name_length, value, size);
      // None is fine (the walk reached the end); a walk that failed on the way may have
      // passed the old record by, and adding the new one then would stand it beside it.
      tERROR found = FindNamedProp(obj, &old_item, name, kNoIndex, nullptr, nullptr);
      if (HV_FAILED(found) && found != ERR_END_OF_LIST) result = found;
    }
    tLISTITEM new_item = nullptr;
    const DataListTable* list = List(d->m_hNamedProps);
    if (HV_SUCCEEDED(result))
      result = list->ListAdd(d->m_hNamedProps, &new_item, *record.slot(), static_cast<tDWORD>(record_length),
                             nullptr, LIST_COPY | LIST_LAST);
    if (HV_SUCCEEDED(result) && old_item != nullptr) {
      result = list->ListRemove(d->m_hNamedProps, old_item);
      // Two records of one name must never stand in the list: the old one would be found.
      if (HV_FAILED(result)) list->ListRemove(d->m_hNamedProps, new_item);
    }
    if (HV_SUCCEEDED(result)) {
      if (old_item == nullptr) d->m_Header.PropsCount += 1;
      d->m_bDirty = 1;
      d->m_bModified = 1;
      // A damaged file may hold the name more than once: the earlier records would still be
      // found before the new one (which is last), so they all go.
      tLISTITEM dup = nullptr;
      while (HV_SUCCEEDED(result) && HV_SUCCEEDED(FindNamedProp(obj, &dup, name, kNoIndex, nullptr, nullptr)) &&
             dup != nullptr && dup != new_item) {
        result = list->ListRemove(d->m_hNamedProps, dup);
        if (HV_SUCCEEDED(result)) d->m_Header.PropsCount -= 1;
      }
    }
  }
  if (out_size != nullptr) *out_size = HV_SUCCEEDED(result) ? size : 0;
  return result;
}

tERROR DeleteNamedProp(hOBJECT obj, const char* name) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  if (name == nullptr) return ERR_INVALID_PARAMETER;
  if (!d->m_bWritable) return ERR_ACCESS_DENIED;
  if (d->m_Header.PropsCount == 0) return ERR_NOT_FOUND;
  tERROR result = LoadNamedProps(obj);
  if (HV_FAILED(result)) return result;
  tLISTITEM item = nullptr;
  result = FindNamedProp(obj, &item, name, kNoIndex, nullptr, nullptr);
  if (HV_FAILED(result)) return result;
  result = List(d->m_hNamedProps)->ListRemove(d->m_hNamedProps, item);
  if (HV_FAILED(result)) return result;
  d->m_Header.PropsCount -= 1;
  d->m_bDirty = 1;
  d->m_bModified = 1;
  return result;
}

tERROR EnumNamedProp(hOBJECT obj, tDWORD* out_size, tDWORD index, void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  if ((size != 0 && buffer == nullptr) || (size == 0 && out_size == nullptr)) return ERR_INVALID_PARAMETER;
  if (d->m_Header.PropsCount == 0) return ERR_NOT_FOUND;

  tDWORD l = 0;
  tERROR result = LoadNamedProps(obj);
  if (HV_SUCCEEDED(result)) {
    tLISTITEM item = nullptr;
    RecordCopy record(obj);
    result = FindNamedProp(obj, &item, nullptr, index, record.slot(), record.size_slot());
    if (HV_SUCCEEDED(result)) {
      l = RecordNameLength(record.get());
      tERROR copied = CopyOut(RecordName(record.get()), l, buffer, size);
      if (HV_FAILED(copied)) result = copied;
    }
  }
  if (out_size != nullptr) *out_size = l;
  return result;
}

}  // namespace hv::container
