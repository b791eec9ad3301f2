// The record serialiser: the registry of record types and the byte form (records.h).

#include "kernel/records.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "host/abi/errors.h"
#include "kernel/builtin_object_impl.h"

// The fault points of these operations ("GetRecordDescriptor", "RegisterRecordType",
// "Serialize", "Deserialize") are at the root operations that forward here, so that each
// call is counted once.

namespace hv::kernel {
namespace {

// Width of an integer kind, 0 for the others (and for unknown kinds).
size_t IntWidth(RecordFieldKind kind) {
  // A width of 0 doubles as the test for "not an integer" in ValidDescriptor, Encode and
  // DecodeFields. Signed kinds share the width of the unsigned ones because values are moved as
  // plain bits.
  switch (kind) {
    case RF_U8: return 1;
    case RF_U16: return 2;
    case RF_U32:
    case RF_I32: return 4;
    case RF_U64:
    case RF_I64: return 8;
    default: return 0;
  }
}

// Relies on the kinds being numbered without gaps from RF_U8 to RF_TEXT. Encode and DecodeFields
// treat whatever is neither an integer nor RF_BYTES as text, so a new kind needs a branch in both.
bool KnownKind(RecordFieldKind kind) { return kind >= RF_U8 && kind <= RF_TEXT; }

// ---- The kernel's own record type: StorageEventRecord ----

void StorageEventConstruct(const RecordInitializer*, SerializableRecord* record, tDWORD) {
  // The cast holds because this initializer is attached to the storage event descriptor alone.
  // Only the record's own fields are set; its methods and header are left as they are.
  auto* r = static_cast<StorageEventRecord*>(record);
  r->id = 0;
  r->result = 0;
}
void StorageEventDestruct(const RecordInitializer*, SerializableRecord*) {}

const RecordInitializerMethods kStorageEventInitMethods = {StorageEventConstruct, nullptr,
                                                           StorageEventDestruct};
const RecordInitializer kStorageEventInit = {&kStorageEventInitMethods};

// Offsets are taken from an instance: StorageEventRecord derives from SerializableRecord,
// so it is not standard-layout and offsetof would not be portable.
tDWORD OffsetIn(const StorageEventRecord& r, const void* field) {
  return static_cast<tDWORD>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&r));
}

// The descriptor points into the fields array of the same object, so a copy would still point at
// the original's array. The single static instance below is never copied.
struct StorageEventType {
  RecordField fields[2];
  RecordDescriptor descriptor;
  StorageEventType() {
    StorageEventRecord sample{};
    fields[0] = RecordField{"id", OffsetIn(sample, &sample.id), sizeof(sample.id), RF_U64};
    fields[1] =
        RecordField{"result", OffsetIn(sample, &sample.result), sizeof(sample.result), RF_I32};
    descriptor = RecordDescriptor{RECORD_TYPE_STORAGE_EVENT, sizeof(StorageEventRecord),
                                  "StorageEventRecord",      fields,
                                  &kStorageEventInit,        2};
  }
};

// Built once on first use and kept until the program ends, as the registry needs, since it holds
// the bare pointer.
const RecordDescriptor* StorageEventDescriptor() {
  static const StorageEventType type;
  return &type.descriptor;
}

// ---- Registry ----

struct Registry {
  // Guards types. The map does not own the descriptors, so each must stay alive and unchanged for
  // as long as it can be looked up.
  std::mutex m;
  std::map<int32_t, const RecordDescriptor*> types;
  Registry() { ResetLocked(); }
  // The caller holds m, except in the constructor, where no other thread can reach the object yet.
  // Clearing first means that a failed insertion leaves an empty map and not a mix of old and new.
  void ResetLocked() {
    types.clear();
    types.emplace(RECORD_TYPE_STORAGE_EVENT, StorageEventDescriptor());
  }
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// The lock covers the search but not the use of the result, which stays valid only because its
// owner keeps the descriptor alive.
const RecordDescriptor* Lookup(int32_t type_id) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.m);
  auto it = r.types.find(type_id);
  return it == r.types.end() ? nullptr : it->second;
}

// Checks once, at registration, what the encoder and decoder later take for granted: known kinds,
// and fields that lie inside the record and past its header.
bool ValidDescriptor(const RecordDescriptor* d) {
  // This id means "the record's own type" to the calls below, so it cannot also name a registered
  // one.
  if (d->type_id == RECORD_TYPE_BASE) return false;
  if (d->record_size < sizeof(SerializableRecord)) return false;
  if (d->field_count != 0 && d->fields == nullptr) return false;
  for (tDWORD i = 0; i < d->field_count; ++i) {
    const RecordField& f = d->fields[i];
    if (!KnownKind(f.kind)) return false;
    if (f.offset < sizeof(SerializableRecord)) return false;  // the header is not a field
    // Added in 64 bits, because offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 and
    // pass.
    if (uint64_t{f.offset} + f.size > d->record_size) return false;
    size_t width = IntWidth(f.kind);
    if (width != 0 && f.size != width) return false;
    // A text field needs room for at least its NUL. An RF_BYTES field of size 0 is allowed, which
    // is why the copies below check for an empty length.
    if (f.kind == RF_TEXT && f.size == 0) return false;
  }
  return true;
}

// The record must be at least as large as its type says, or its fields would lie outside it.
bool RecordFits(const SerializableRecord* rec, const RecordDescriptor* d) {
  if (rec->methods->RecordSize == nullptr) return false;
  return rec->methods->RecordSize(rec) >= d->record_size;
}

int32_t OwnType(const SerializableRecord* rec) {
  // A record without TypeId counts as a base record. That id cannot be registered, so a later
  // lookup gives ERR_NOT_FOUND.
  return rec->methods->TypeId != nullptr ? rec->methods->TypeId(rec) : RECORD_TYPE_BASE;
}

// ---- Byte form ----

void PutLE(std::vector<unsigned char>* out, uint64_t v, size_t width) {
  // Low byte first whatever the host's order: 0x0102 in two bytes becomes 02 01.
  for (size_t i = 0; i < width; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

uint64_t GetLE(const unsigned char* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// An integer field of the record in host order, widened.
uint64_t LoadInt(const unsigned char* p, size_t width) {
  // Copied with memcpy because a descriptor may place a field at an unaligned offset. Signed
  // values are not sign-extended: an RF_I32 of -1 loads as 0xFFFFFFFF, and only its 4 bytes are
  // written out.
  switch (width) {
    case 1: return *p;
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

void StoreInt(unsigned char* p, uint64_t value, size_t width) {
  // Narrowing loses nothing, as the value was read by GetLE with the same width.
  switch (width) {
    case 1: *p = static_cast<unsigned char>(value); break;
    case 2: {
      uint16_t v = static_cast<uint16_t>(value);
      std::memcpy(p, &v, 2);
      break;
    }
    case 4: {
      uint32_t v = static_cast<uint32_t>(value);
      std::memcpy(p, &v, 4);
      break;
    }
    default: std::memcpy(p, &value, 8); break;
  }
}

// The byte form of rec as type d.
tERROR Encode(const SerializableRecord* rec, const RecordDescriptor* d,
              std::vector<unsigned char>* out) {
  // The form is a 12-byte head of magic, type and field count, then each field as a 4-byte length
  // and its bytes. A StorageEventRecord takes 12 + (4 + 8) + (4 + 4) = 32. RecordFits must have
  // passed, since fields are read straight from the record.
  const auto* base = reinterpret_cast<const unsigned char*>(rec);
  PutLE(out, kRecordMagic, 4);
  PutLE(out, static_cast<uint32_t>(d->type_id), 4);
  PutLE(out, d->field_count, 4);
  for (tDWORD i = 0; i < d->field_count; ++i) {
    const RecordField& f = d->fields[i];
    const unsigned char* p = base + f.offset;
    size_t width = IntWidth(f.kind);
    if (width != 0) {
      PutLE(out, width, 4);
      PutLE(out, LoadInt(p, width), width);
    } else if (f.kind == RF_BYTES) {
      PutLE(out, f.size, 4);
      out->insert(out->end(), p, p + f.size);
    } else {  // RF_TEXT
      const void* nul = std::memchr(p, 0, f.size);
      if (nul == nullptr) return ERR_INVALID_PARAMETER;  // would not come back
      size_t len = static_cast<const unsigned char*>(nul) - p;
      // The NUL is left out and the decoder puts it back: "ok" becomes the length 2 and two bytes.
      PutLE(out, len, 4);
      out->insert(out->end(), p, p + len);
    }
    // Keeps the total within 32 bits, because RecordsSerialize reports it as a tDWORD.
    if (out->size() > 0xFFFFFFFFu) return ERR_INVALID_PARAMETER;
  }
  return errOK;
}

// Reads the byte form bounded by size.
class Reader {
 public:
  Reader(const void* buffer, size_t size)
      : p_(static_cast<const unsigned char*>(buffer)), size_(size) {}
  bool Take(size_t n, const unsigned char** out) {
    // Compared by subtraction because pos_ + n could wrap, while pos_ never passes size_. A
    // refused Take does not move the position.
    if (n > size_ - pos_) return false;
    *out = p_ + pos_;
    pos_ += n;
    return true;
  }
  bool U32(uint32_t* v) {
    const unsigned char* q;
    if (!Take(4, &q)) return false;
    *v = static_cast<uint32_t>(GetLE(q, 4));
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  const unsigned char* p_;
  size_t size_;
  size_t pos_ = 0;
};

// Decodes the fields of type d into scratch (a record-sized copy), checking every length.
tERROR DecodeFields(Reader* in, const RecordDescriptor* d, std::vector<unsigned char>* scratch) {
  for (tDWORD i = 0; i < d->field_count; ++i) {
    const RecordField& f = d->fields[i];
    uint32_t len;
    const unsigned char* bytes;
    // The length comes from the input, so Take must accept it before any of the bytes are looked
    // at.
    if (!in->U32(&len) || !in->Take(len, &bytes)) return ERR_CORRUPTED;
    unsigned char* dst = scratch->data() + f.offset;
    size_t width = IntWidth(f.kind);
    if (width != 0) {
      if (len != width) return ERR_CORRUPTED;
      StoreInt(dst, GetLE(bytes, width), width);
    } else if (f.kind == RF_BYTES) {
      if (len != f.size) return ERR_CORRUPTED;
      if (len != 0) std::memcpy(dst, bytes, len);
    } else {  // RF_TEXT: the text and its NUL must fit; the rest of the field is zeroed
      // A length equal to the field's size leaves no room for the NUL, so an 8-byte field takes at
      // most 7.
      if (len >= f.size) return ERR_CORRUPTED;
      // A NUL inside would make the text shorter when it is encoded again.
      if (len != 0 && std::memchr(bytes, 0, len) != nullptr) return ERR_CORRUPTED;
      std::memset(dst, 0, f.size);
      if (len != 0) std::memcpy(dst, bytes, len);
    }
  }
  return errOK;
}

// ---- Base record methods ----

int32_t BaseTypeId(const SerializableRecord*) { return RECORD_TYPE_BASE; }
tBOOL8 BaseIsKindOf(const SerializableRecord*, int32_t type) {
  return type == RECORD_TYPE_BASE ? 1 : 0;
}
tERROR BaseAssignFrom(SerializableRecord*, const SerializableRecord*, tBOOL8, tBOOL8) {
  return ERR_INCOMPATIBLE;
}
tERROR BaseAssignTo(const SerializableRecord*, SerializableRecord*, tBOOL8) {
  return ERR_INCOMPATIBLE;
}
tDWORD BaseRecordSize(const SerializableRecord*) { return sizeof(SerializableRecord); }
tDWORD BaseReturnsZero(const SerializableRecord*) { return 0; }
void BaseDoesNothing(SerializableRecord*) {}

// The entries are matched by position, so they must stay in the order of RecordMethods.
const RecordMethods kBaseMethods = {
    BaseTypeId,      BaseIsKindOf,    BaseAssignFrom,  BaseAssignTo,
    BaseRecordSize,  BaseReturnsZero, BaseDoesNothing, RecordReinitialize,
    BaseDoesNothing, BaseDoesNothing, BaseReturnsZero, BaseReturnsZero,
};

}  // namespace

tERROR RecordsGetDescriptor(const RecordDescriptor** out, int32_t type_id,
                            const SerializableRecord* record) {
  if (out == nullptr) return ERR_INVALID_PARAMETER;
  *out = nullptr;
  // The base id asks for the type of the record itself, so here the record is required; with any
  // other id it is ignored.
  if (type_id == RECORD_TYPE_BASE) {
    if (record == nullptr || record->methods == nullptr) return ERR_INVALID_PARAMETER;
    type_id = OwnType(record);
  }
  return builtin::Guard([&]() -> tERROR {
    *out = Lookup(type_id);
    return *out != nullptr ? errOK : ERR_NOT_FOUND;
  });
}

tERROR RecordsRegister(const RecordDescriptor* d) {
  if (d == nullptr || !ValidDescriptor(d)) return ERR_INVALID_PARAMETER;
  return builtin::Guard([&]() -> tERROR {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.m);
    // An existing entry is kept, so registering an id again fails even with the same descriptor.
    // The storage event type is there from the start and cannot be replaced.
    return r.types.emplace(d->type_id, d).second ? errOK : ERR_ALREADY_EXISTS;
  });
}

tERROR RecordsSerialize(const SerializableRecord* rec, int32_t type_id, void* buffer, tDWORD size,
                        tDWORD* out_size, tDWORD /*flags: one form for all*/) {
  if (rec == nullptr || rec->methods == nullptr) return ERR_INVALID_PARAMETER;
  // A null buffer is accepted only as a size query, with size 0 and somewhere to put the answer.
  if (buffer == nullptr && (size != 0 || out_size == nullptr)) return ERR_INVALID_PARAMETER;
  return builtin::Guard([&]() -> tERROR {
    // With the base id the record is written as its own type. Any other id must be one that the
    // record says it is a kind of, and then just the fields of that type are written.
    if (type_id == RECORD_TYPE_BASE) {
      type_id = OwnType(rec);
    } else if (rec->methods->IsKindOf == nullptr || !rec->methods->IsKindOf(rec, type_id)) {
      return ERR_INCOMPATIBLE;
    }
    const RecordDescriptor* d = Lookup(type_id);
    if (d == nullptr) return ERR_NOT_FOUND;
    if (!RecordFits(rec, d)) return ERR_INVALID_PARAMETER;
    // The whole form is built aside first, even for a size query, so a failed encoding or a short
    // buffer leaves the caller's buffer untouched.
    std::vector<unsigned char> form;
    tERROR e = Encode(rec, d, &form);
    if (HV_FAILED(e)) return e;
    const tDWORD needed = static_cast<tDWORD>(form.size());
    if (out_size != nullptr) *out_size = needed;
    if (buffer == nullptr) return errOK;
    if (size < needed) return ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, form.data(), needed);
    return errOK;
  });
}

tERROR RecordsDeserialize(SerializableRecord** rec, const void* buffer, tDWORD size,
                          tDWORD* out_used) {
  if (rec == nullptr || *rec == nullptr || (*rec)->methods == nullptr) return ERR_INVALID_PARAMETER;
  if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
  return builtin::Guard([&]() -> tERROR {
    SerializableRecord* target = *rec;
    Reader in(buffer, size);
    uint32_t magic, type, count;
    if (!in.U32(&magic) || magic != kRecordMagic) return ERR_CORRUPTED;
    if (!in.U32(&type)) return ERR_CORRUPTED;
    // The type must be the target's own, and being a kind of it is not enough. A form written
    // under a parent type is therefore refused by a derived record.
    if (static_cast<int32_t>(type) != OwnType(target)) return ERR_INCOMPATIBLE;
    const RecordDescriptor* d = Lookup(static_cast<int32_t>(type));
    if (d == nullptr) return ERR_NOT_FOUND;
    if (!RecordFits(target, d)) return ERR_INVALID_PARAMETER;
    if (!in.U32(&count) || count != d->field_count) return ERR_CORRUPTED;
    // Fields are decoded here first, so a form that turns out broken halfway leaves the target as
    // it was.
    std::vector<unsigned char> scratch(d->record_size, 0);
    tERROR e = DecodeFields(&in, d, &scratch);
    if (HV_FAILED(e)) return e;
    // Every check passed: only now the record's fields are written.
    auto* base = reinterpret_cast<unsigned char*>(target);
    for (tDWORD i = 0; i < d->field_count; ++i) {
      const RecordField& f = d->fields[i];
      // Copying field by field spares the header, the methods pointer and whatever the descriptor
      // does not list, which in scratch are just zeros.
      if (f.size != 0) std::memcpy(base + f.offset, scratch.data() + f.offset, f.size);
    }
    // Bytes after the form are not an error. The count lets a caller find what follows it.
    if (out_used != nullptr) *out_used = static_cast<tDWORD>(in.pos());
    return errOK;
  });
}

void RecordsReset() {
  try {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> g(r.m);
    r.ResetLocked();
  } catch (...) {
    // Out of memory while re-adding the kernel's own type: the registry stays empty.
  }
}

const RecordMethods* BaseRecordMethods() { return &kBaseMethods; }

void RecordReinitialize(SerializableRecord* self) {
  if (self == nullptr || self->methods == nullptr) return;
  const RecordDescriptor* d = nullptr;
  // A plain base record ends here, because no descriptor can exist for its type.
  if (HV_FAILED(RecordsGetDescriptor(&d, OwnType(self), self)) || d == nullptr) return;
  const RecordInitializer* init = d->initializer;
  if (init == nullptr || init->methods == nullptr) return;
  // Saved because Construct may write over the header. Destruct runs first so that what the record
  // holds can be released before its fields are set anew.
  const tDWORD header = self->header;
  if (init->methods->Destruct != nullptr) init->methods->Destruct(init, self);
  if (init->methods->Construct != nullptr) init->methods->Construct(init, self, 0);
  self->header = header;
}

}  // namespace hv::kernel
