// Named properties of PosIO_SP: values kept by name next to the data, one NamedPropRecord
// each in the record list (loaded on first need, written back by SerializeAll). Every change
// is made in memory only; the file follows at the next Flush or close.
#include <cstring>

#include "container/posio_sp_internal.h"
#include "host/host_block.h"

namespace hv::container {
namespace {

// Searches by name never reach this index.
constexpr tDWORD kNoIndex = 0xFFFFFFFF;

// Records up to this size are read into the walk's own buffer on the stack; the names and
// values of a stored object fit, so a walk usually takes no memory from the host.
constexpr tDWORD kLocalRecordSize = 1024;

// Where a walk reads the records it passes: its stack buffer, or for a larger record a
// heap block of the object that grows to the largest one met and is freed at the end.
class RecordReader {
 public:
  explicit RecordReader(hOBJECT owner) : owner_(owner) {}
  ~RecordReader() {
    if (heap_ != nullptr) MemFree(owner_, heap_);
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Copies item's record out of the list; *out_bytes and *out_size name it until the next
  // Read. The first failing list read or allocation is returned.
  tERROR Read(hOBJECT list_obj, const DataListTable* list, tLISTITEM item, const void** out_bytes,
              tDWORD* out_size) {
    tDWORD n = 0;
    tERROR result = list->ListGetData(list_obj, &n, item, local_, kLocalRecordSize);
    if (HV_SUCCEEDED(result)) {
      *out_bytes = local_;
      *out_size = n;
      return result;
    }
    if (result != ERR_BUFFER_TOO_SMALL) return result;
    result = list->ListGetData(list_obj, &n, item, nullptr, 0);
    if (HV_SUCCEEDED(result) && (heap_ == nullptr || n > capacity_)) {
      void* grown = heap_;
      result = MemRealloc(owner_, &grown, heap_, n);
      if (HV_SUCCEEDED(result)) {
        heap_ = grown;
        capacity_ = n;
      }
    }
    if (HV_SUCCEEDED(result)) result = list->ListGetData(list_obj, &n, item, heap_, n);
    if (HV_FAILED(result)) return result;
    *out_bytes = heap_;
    *out_size = n;
    return result;
  }

  // Gives the caller the record last read as a block of the object (freed with MemFree):
  // the heap block itself when it holds it, else a new copy. Fails as MemRealloc does.
  tERROR Take(const void* bytes, tDWORD size, void** out_record) {
    if (bytes == heap_) {
      *out_record = heap_;
      heap_ = nullptr;
      capacity_ = 0;
      return errOK;
    }
    void* copy = nullptr;
    tERROR result = MemRealloc(owner_, &copy, nullptr, size);
    if (HV_FAILED(result)) return result;
    std::memcpy(copy, bytes, size);
    *out_record = copy;
    return result;
  }

 private:
  hOBJECT owner_;
  void* heap_ = nullptr;
  tDWORD capacity_ = 0;
  alignas(8) tBYTE local_[kLocalRecordSize];
};

// Whether the well-formed record is named name (name_size bytes with its NUL): the record's
// name must hold that many bytes and equal them, the NUL included, which is the same as its
// text up to its first NUL equalling name.
bool NameMatches(const void* record, const char* name, size_t name_size) {
  return name_size <= RecordNameLength(record) &&
         std::memcmp(RecordName(record), name, name_size) == 0;
}

// The walk of FindNamedProp, reading each record through reader and comparing it where it
// lies. Found: *out_item, *out_bytes and *out_size name the record (in reader, until its
// next Read) and the last read's result is returned. Otherwise as FindNamedProp.
tERROR WalkTo(hOBJECT obj, RecordReader* reader, const char* name, tDWORD index,
              tLISTITEM* out_item, const void** out_bytes, tDWORD* out_size) {
  PosIoSpData* d = Data(obj);
  *out_item = nullptr;
  hOBJECT list_obj = d->m_hNamedProps;
  if (list_obj == nullptr) return ERR_NOT_INITIALIZED;
  const DataListTable* list = List(list_obj);
  tLISTITEM item = nullptr;
  tERROR result = list->ListFirst(list_obj, &item);
  if (HV_FAILED(result)) return result;

  const size_t name_size = name != nullptr ? std::strlen(name) + 1 : 0;
  for (tDWORD k = 0;; ++k) {
    const void* bytes = nullptr;
    tDWORD n = 0;
    // A record that could not be read is not a record that does not match: passing it by
    // would report a value that is there as missing.
    result = reader->Read(list_obj, list, item, &bytes, &n);
    if (HV_FAILED(result)) return result;
    if (CheckNamedPropRecord(bytes, n) &&
        ((name != nullptr && NameMatches(bytes, name, name_size)) || k == index)) {
      *out_item = item;
      *out_bytes = bytes;
      *out_size = n;
      return result;
    }
    tERROR next = list->ListNext(list_obj, &item);
    if (HV_FAILED(next)) return next;
  }
}

// Makes *block (of *capacity elements of element_size bytes, from the object's heap) hold at
// least needed elements, growing it at least twice and to no fewer than first. false: the
// size does not fit 32 bits.
bool GrowTo(hOBJECT obj, void** block, tDWORD* capacity, tQWORD needed, tQWORD first,
            size_t element_size, tERROR* result) {
  *result = errOK;
  if (needed <= *capacity) return true;
  tQWORD want = tQWORD{*capacity} * 2;
  if (want < needed) want = needed;
  if (want < first) want = first;
  if (want * element_size > 0xFFFFFFFFull) want = needed;
  if (want * element_size > 0xFFFFFFFFull) return false;
  void* grown = *block;
  *result = MemRealloc(obj, &grown, *block, static_cast<tDWORD>(want * element_size));
  if (HV_FAILED(*result)) return true;
  *block = grown;
  *capacity = static_cast<tDWORD>(want);
  return true;
}

// The first blocks of the name index hold the records of a usual stored object (a dozen
// names of some twenty bytes) without growing.
constexpr tQWORD kFirstEntries = 32;
constexpr tQWORD kFirstNames = 512;

}  // namespace

bool AppendToNamedPropIndex(hOBJECT obj, tLISTITEM item, const void* bytes, tDWORD size,
                            tERROR* result) {
  NamedPropIndex& x = Data(obj)->m_NameIndex;
  *result = errOK;
  const bool well_formed = CheckNamedPropRecord(bytes, size);
  const tDWORD name_length = well_formed ? RecordNameLength(bytes) : 0;
  void* entries = x.entries;
  if (!GrowTo(obj, &entries, &x.capacity, tQWORD{x.count} + 1, kFirstEntries,
              sizeof(NamedPropIndexEntry), result))
    return false;
  x.entries = static_cast<NamedPropIndexEntry*>(entries);
  if (HV_FAILED(*result)) return true;
  void* names = x.names;
  if (!GrowTo(obj, &names, &x.names_capacity, tQWORD{x.names_used} + name_length, kFirstNames, 1,
              result))
    return false;
  x.names = static_cast<char*>(names);
  if (HV_FAILED(*result)) return true;
  if (name_length != 0) std::memcpy(x.names + x.names_used, RecordName(bytes), name_length);
  x.entries[x.count] = NamedPropIndexEntry{item, x.names_used, name_length, well_formed ? 1 : 0};
  x.count += 1;
  x.names_used += name_length;
  return true;
}

namespace {

// Builds the name index from the list (loaded) unless it is built: one walk that reads every
// record. A read or allocation that fails is returned (the index stays unbuilt), as is a
// step of the walk that fails other than at the end of the list. An index whose names would
// not fit 32 bits is left unbuilt with 0: the reads then walk the list.
tERROR BuildNamedPropIndex(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  NamedPropIndex& x = d->m_NameIndex;
  if (x.built) return errOK;
  hOBJECT list_obj = d->m_hNamedProps;
  if (list_obj == nullptr) return ERR_NOT_INITIALIZED;
  const DataListTable* list = List(list_obj);
  RecordReader reader(obj);
  x.count = 0;
  x.names_used = 0;
  tLISTITEM item = nullptr;
  tERROR step = list->ListFirst(list_obj, &item);
  for (; HV_SUCCEEDED(step); step = list->ListNext(list_obj, &item)) {
    const void* bytes = nullptr;
    tDWORD n = 0;
    tERROR result = reader.Read(list_obj, list, item, &bytes, &n);
    if (HV_FAILED(result)) return result;
    if (!AppendToNamedPropIndex(obj, item, bytes, n, &result)) return errOK;
    if (HV_FAILED(result)) return result;
  }
  if (step != ERR_END_OF_LIST) return HV_FAILED(step) ? step : ERR_UNEXPECTED;
  x.built = 1;
  return errOK;
}

// The first entry of the built index named name (name_size bytes with its NUL) or, for a
// null name, the index-th one if it is well-formed; null when there is none.
const NamedPropIndexEntry* IndexFind(const NamedPropIndex& x, const char* name, size_t name_size,
                                     tDWORD index) {
  if (name == nullptr)
    return index < x.count && x.entries[index].well_formed ? &x.entries[index] : nullptr;
  for (tDWORD k = 0; k < x.count; ++k) {
    const NamedPropIndexEntry& e = x.entries[k];
    if (e.well_formed && name_size <= e.name_length &&
        std::memcmp(x.names + e.name_offset, name, name_size) == 0)
      return &e;
  }
  return nullptr;
}

// Takes the k-th entry out of the built index; those after it move up.
void EraseIndexEntry(NamedPropIndex* x, tDWORD k) {
  std::memmove(&x->entries[k], &x->entries[k + 1],
               (x->count - k - 1) * sizeof(NamedPropIndexEntry));
  x->count -= 1;
}

// Copies min(length, size) bytes into buffer (if given); a shorter buffer than length is
// ERR_BUFFER_TOO_SMALL, except for a length query (no buffer, size 0).
tERROR CopyOut(const void* bytes, tDWORD length, void* buffer, tDWORD size) {
  if (buffer != nullptr && size != 0) std::memcpy(buffer, bytes, length < size ? length : size);
  if (size < length && !(buffer == nullptr && size == 0)) return ERR_BUFFER_TOO_SMALL;
  return errOK;
}

}  // namespace

void DropNamedPropIndex(PosIoSpData* d) {
  d->m_NameIndex.built = 0;
  d->m_NameIndex.count = 0;
  d->m_NameIndex.names_used = 0;
}

void FreeNamedPropIndex(hOBJECT obj) {
  NamedPropIndex& x = Data(obj)->m_NameIndex;
  if (x.entries != nullptr) MemFree(obj, x.entries);
  if (x.names != nullptr) MemFree(obj, x.names);
  x = NamedPropIndex{};
}

tERROR FindNamedProp(hOBJECT obj, tLISTITEM* out_item, const char* name, tDWORD index,
                     void** out_record, tDWORD* out_record_size) {
  RecordReader reader(obj);
  const void* bytes = nullptr;
  tDWORD n = 0;
  tERROR result = WalkTo(obj, &reader, name, index, out_item, &bytes, &n);
  if (HV_FAILED(result)) return result;
  if (out_record != nullptr) {
    tERROR taken = reader.Take(bytes, n, out_record);
    if (HV_FAILED(taken)) {
      *out_item = nullptr;
      return taken;
    }
  }
  if (out_record_size != nullptr) *out_record_size = n;
  return result;
}

tERROR GetNamedProp(hOBJECT obj, tDWORD* out_size, const char* name, void* buffer, tDWORD size) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  if (name == nullptr) return ERR_INVALID_PARAMETER;
  if ((size == 0 && out_size == nullptr) || (size != 0 && buffer == nullptr))
    return ERR_INVALID_PARAMETER;
  if (d->m_Header.PropsCount == 0) return ERR_NOT_FOUND;

  tDWORD v = 0;
  tERROR result = LoadNamedProps(obj);
  if (HV_SUCCEEDED(result)) {
    // The record is found in the name index and read alone; its value is copied straight
    // out of the reader's buffer.
    RecordReader reader(obj);
    tLISTITEM item = nullptr;
    const void* record = nullptr;
    tDWORD n = 0;
    result = BuildNamedPropIndex(obj);
    if (HV_SUCCEEDED(result) && d->m_NameIndex.built) {
      const NamedPropIndexEntry* e =
          IndexFind(d->m_NameIndex, name, std::strlen(name) + 1, kNoIndex);
      result = e == nullptr
                   ? ERR_END_OF_LIST
                   : reader.Read(d->m_hNamedProps, List(d->m_hNamedProps), e->item, &record, &n);
      // The index holds the list's names: a record that reads otherwise is a fault of the host.
      if (HV_SUCCEEDED(result) &&
          (!CheckNamedPropRecord(record, n) || RecordNameLength(record) != e->name_length))
        result = ERR_UNEXPECTED;
    } else if (HV_SUCCEEDED(result)) {
      result = WalkTo(obj, &reader, name, kNoIndex, &item, &record, &n);
    }
    if (HV_SUCCEEDED(result)) {
      v = RecordValueLength(record, n);
      tERROR copied = CopyOut(RecordValue(record), v, buffer, size);
      if (HV_FAILED(copied)) result = copied;
    }
  }
  if (out_size != nullptr) *out_size = v;
  return result;
}

tERROR SetNamedProp(hOBJECT obj, tDWORD* out_size, const char* name, const void* value,
                    tDWORD size) {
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
    // A built name index finds the old record without a walk of the list, and is kept up to
    // date with the change below (a new container's starts built and empty): a store sets a
    // dozen values, and each would otherwise walk the list twice and the next read rebuild
    // the index. Any failure drops it; the next read builds it again.
    NamedPropIndex& x = d->m_NameIndex;
    bool indexed = x.built != 0;
    // The new record goes in before the old one of the name comes out, so a failure on the
    // way leaves the values as they were.
    HostBlock record(obj);
    result = record.Allocate(static_cast<tDWORD>(record_length));
    tLISTITEM old_item = nullptr;
    tDWORD old_entry = 0;
    if (HV_SUCCEEDED(result)) {
      tBYTE* bytes = record.bytes();
      const tDWORD l = static_cast<tDWORD>(name_length);
      std::memcpy(bytes, &l, sizeof(l));
      std::memcpy(bytes + kNamedPropHeadSize, name, name_length);
      std::memcpy(bytes + kNamedPropHeadSize + name_length, value, size);
      if (indexed) {
        if (const NamedPropIndexEntry* e = IndexFind(x, name, name_length, kNoIndex)) {
          old_item = e->item;
          old_entry = static_cast<tDWORD>(e - x.entries);
        }
      } else {
        // None is fine (the walk reached the end); a walk that failed on the way may have
        // passed the old record by, and adding the new one then would stand it beside it.
        tERROR found = FindNamedProp(obj, &old_item, name, kNoIndex, nullptr, nullptr);
        if (HV_FAILED(found) && found != ERR_END_OF_LIST) result = found;
      }
    }
    tLISTITEM new_item = nullptr;
    const DataListTable* list = List(d->m_hNamedProps);
    const bool adding = HV_SUCCEEDED(result);
    if (adding)
      result = list->ListAdd(d->m_hNamedProps, &new_item, record.get(),
                             static_cast<tDWORD>(record_length), nullptr, LIST_COPY | LIST_LAST);
    if (HV_SUCCEEDED(result) && old_item != nullptr) {
      result = list->ListRemove(d->m_hNamedProps, old_item);
      // Two records of one name must never stand in the list: the old one would be found.
      if (HV_FAILED(result)) list->ListRemove(d->m_hNamedProps, new_item);
    }
    if (indexed && adding && HV_SUCCEEDED(result)) {
      // The index follows the list: the old record's entry goes, the new record's is last.
      // Its name is the old one's, whose bytes it may take over.
      tDWORD name_offset = x.names_used;
      bool same_name = false;
      if (old_item != nullptr) {
        same_name = x.entries[old_entry].name_length == name_length;
        name_offset = x.entries[old_entry].name_offset;
        EraseIndexEntry(&x, old_entry);
      }
      if (same_name) {
        x.entries[x.count] =
            NamedPropIndexEntry{new_item, name_offset, static_cast<tDWORD>(name_length), 1};
        x.count += 1;
      } else {
        tERROR grown = errOK;
        indexed = AppendToNamedPropIndex(obj, new_item, record.get(),
                                         static_cast<tDWORD>(record_length), &grown) &&
                  HV_SUCCEEDED(grown);
      }
    }
    if (!indexed || !adding || HV_FAILED(result)) DropNamedPropIndex(d);
    if (HV_SUCCEEDED(result)) {
      if (old_item == nullptr) d->m_Header.PropsCount += 1;
      d->m_bDirty = 1;
      d->m_bModified = 1;
      // A damaged file may hold the name more than once: the earlier records would still be
      // found before the new one (which is last), so they all go.
      for (;;) {
        tLISTITEM dup = nullptr;
        tDWORD dup_entry = 0;
        if (d->m_NameIndex.built) {
          const NamedPropIndexEntry* e = IndexFind(x, name, name_length, kNoIndex);
          if (e == nullptr) break;
          dup = e->item;
          dup_entry = static_cast<tDWORD>(e - x.entries);
        } else if (HV_FAILED(FindNamedProp(obj, &dup, name, kNoIndex, nullptr, nullptr))) {
          break;
        }
        if (dup == nullptr || dup == new_item) break;
        result = list->ListRemove(d->m_hNamedProps, dup);
        if (HV_FAILED(result)) {
          DropNamedPropIndex(d);
          break;
        }
        d->m_Header.PropsCount -= 1;
        if (d->m_NameIndex.built) {
          EraseIndexEntry(&x, dup_entry);
        }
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
  DropNamedPropIndex(d);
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
  if ((size != 0 && buffer == nullptr) || (size == 0 && out_size == nullptr))
    return ERR_INVALID_PARAMETER;
  if (d->m_Header.PropsCount == 0) return ERR_NOT_FOUND;

  tDWORD l = 0;
  tERROR result = LoadNamedProps(obj);
  if (HV_SUCCEEDED(result)) {
    // The name comes from the name index, without a read of the record.
    result = BuildNamedPropIndex(obj);
    if (HV_SUCCEEDED(result) && d->m_NameIndex.built) {
      const NamedPropIndexEntry* e = IndexFind(d->m_NameIndex, nullptr, 0, index);
      if (e == nullptr) {
        result = ERR_END_OF_LIST;
      } else {
        l = e->name_length;
        result = CopyOut(d->m_NameIndex.names + e->name_offset, l, buffer, size);
      }
    } else if (HV_SUCCEEDED(result)) {
      RecordReader reader(obj);
      tLISTITEM item = nullptr;
      const void* record = nullptr;
      tDWORD n = 0;
      result = WalkTo(obj, &reader, nullptr, index, &item, &record, &n);
      if (HV_SUCCEEDED(result)) {
        l = RecordNameLength(record);
        tERROR copied = CopyOut(RecordName(record), l, buffer, size);
        if (HV_FAILED(copied)) result = copied;
      }
    }
  }
  if (out_size != nullptr) *out_size = l;
  return result;
}

}  // namespace hv::container
