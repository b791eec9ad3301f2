// The root object's operations: registration of interfaces and of properties by name, the
// import resolution of imports.cpp and the record serialiser of records.h.
//
// RegisterInterface keeps the values given and the addresses of the tables (which stay the
// registrant's). Refused with ERR_INVALID_PARAMETER: a call on another object than the
// root, interface id 0, rows missing while row_count is not 0, a data block over 16 MiB,
// or a field row (pfFIELD) that does not lie within the data block. A second registration
// of the same (iid, pid, subtype) is ERR_ALREADY_EXISTS. Internal tables are read up to
// internal_count slots (at most 12).
//
// RegisterCustomProperty: the same name always gives the same id (the type bits of the first
// registration stay). Ids are local (top nibble 3) and lie in a range of their own:
//   0x30000000 | (type_bits & 0x0FF00000) | 0x000F0000 | n,   n = 1, 2, ... (at most 0xFFFF)
// so a name registered with type bits 0x900000 reads as a text property.

#include <cstring>
#include <string>

#include "kernel/kernel_state.h"
#include "kernel/records.h"

namespace hv::kernel {
namespace {

constexpr tDWORD kMaxDataSize = 16u << 20;
constexpr tDWORD kInternalSlots = sizeof(InternalTable) / sizeof(void*);
constexpr tPROPID kCustomBase = 0x300F0000;
constexpr tDWORD kCustomTypeMask = 0x0FF00000;
constexpr tDWORD kCustomMax = 0xFFFF;

bool IsRoot(hOBJECT root) {
  CoreState* core = Core();
  return core != nullptr && root != nullptr && core->root != nullptr &&
         root == core->root->handle();
}

tERROR RootRegisterInterface(hOBJECT root, tIID iid, tPID pid, tDWORD subtype, tDWORD version,
                             tDWORD vendor, const InternalTable* internal, tDWORD internal_count,
                             const void* external, tDWORD external_count, const PropertyRow* rows,
                             tDWORD row_count, tDWORD data_size, tDWORD flags) {
  if (tERROR e = FaultHit("RegisterInterface")) return e;
  return RegisterInterfaceImpl(root, iid, pid, subtype, version, vendor, internal, internal_count,
                               external, external_count, rows, row_count, data_size, flags);
}

tERROR RootRegisterCustomProperty(hOBJECT root, tPROPID* out, const char* name, tDWORD type_bits) {
  if (tERROR e = FaultHit("RegisterCustomProperty")) return e;
  if (!IsRoot(root) || out == nullptr || name == nullptr || name[0] == '\0')
    return ERR_INVALID_PARAMETER;
  return Guarded([&]() -> tERROR {
    CoreState* core = Core();
    std::lock_guard<std::mutex> lock(core->custom_mu);
    auto it = core->custom.find(name);
    if (it != core->custom.end()) {
      *out = it->second;
      return errOK;
    }
    if (core->custom_next > kCustomMax) return ERR_OUT_OF_RANGE;
    tPROPID id = kCustomBase | (type_bits & kCustomTypeMask) | core->custom_next;
    core->custom.emplace(name, id);
    ++core->custom_next;
    *out = id;
    return errOK;
  });
}

tERROR RootGetRecordDescriptor(hOBJECT root, const RecordDescriptor** out, int32_t type_id,
                               const SerializableRecord* record) {
  if (tERROR e = FaultHit("GetRecordDescriptor")) return e;
  if (!IsRoot(root)) return ERR_INVALID_PARAMETER;
  return Guarded([&] { return RecordsGetDescriptor(out, type_id, record); });
}

tERROR RootRegisterRecordType(hOBJECT root, const RecordDescriptor* descriptor) {
  if (tERROR e = FaultHit("RegisterRecordType")) return e;
  if (!IsRoot(root)) return ERR_INVALID_PARAMETER;
  return Guarded([&] { return RecordsRegister(descriptor); });
}

tERROR RootSerialize(hOBJECT root, const SerializableRecord* record, int32_t type_id, void* buffer,
                     tDWORD size, tDWORD* out_size, tDWORD flags) {
  if (tERROR e = FaultHit("Serialize")) return e;
  if (!IsRoot(root)) return ERR_INVALID_PARAMETER;
  return Guarded([&] { return RecordsSerialize(record, type_id, buffer, size, out_size, flags); });
}

tERROR RootDeserialize(hOBJECT root, SerializableRecord** record, const void* buffer, tDWORD size,
                       tDWORD* out_used) {
  if (tERROR e = FaultHit("Deserialize")) return e;
  if (!IsRoot(root)) return ERR_INVALID_PARAMETER;
  return Guarded([&] { return RecordsDeserialize(record, buffer, size, out_used); });
}

template <size_t N>
void FillReserved(tROOT_RESERVED (&slots)[N]) {
  for (auto& s : slots) s = Reserved<tROOT_RESERVED>();
}

RootTable MakeRootTable() {
  RootTable t;
  std::memset(&t, 0, sizeof(t));
  t.RegisterInterface = RootRegisterInterface;
  t.reserved1 = t.reserved2 = Reserved<tROOT_RESERVED>();
  t.RegisterCustomProperty = RootRegisterCustomProperty;
  FillReserved(t.reserved4_12);
  t.ResolveImportTable = RootResolveImportTable;
  t.ResolveImport = RootResolveImport;
  FillReserved(t.reserved15_28);
  t.GetRecordDescriptor = RootGetRecordDescriptor;
  t.RegisterRecordType = RootRegisterRecordType;
  t.reserved31 = t.reserved32 = Reserved<tROOT_RESERVED>();
  t.Serialize = RootSerialize;
  t.Deserialize = RootDeserialize;
  return t;
}

}  // namespace

const RootTable kRootTable = MakeRootTable();

tERROR RegisterInterfaceImpl(hOBJECT root, tIID iid, tPID pid, tDWORD subtype, tDWORD version,
                             tDWORD vendor, const InternalTable* internal, tDWORD internal_count,
                             const void* external, tDWORD external_count, const PropertyRow* rows,
                             tDWORD row_count, tDWORD data_size, tDWORD flags) {
  if (!IsRoot(root) || iid == 0) return ERR_INVALID_PARAMETER;
  if (rows == nullptr && row_count != 0) return ERR_INVALID_PARAMETER;
  if (data_size > kMaxDataSize) return ERR_INVALID_PARAMETER;
  for (tDWORD i = 0; i < row_count; ++i) {
    const PropertyRow& row = rows[i];
    bool field = (row.flags & pfFIELD) && !(row.flags & pfCONST);
    if (field && static_cast<uint64_t>(row.value) + row.size > data_size)
      return ERR_INVALID_PARAMETER;
    if ((row.flags & pfCONST) && (row.flags & pfCONST_PTR) && row.size != 0 && row.value == 0) {
      return ERR_INVALID_PARAMETER;
    }
  }
  return Guarded([&]() -> tERROR {
    auto rec = std::make_unique<InterfaceRec>();
    rec->iid = iid;
    rec->pid = pid;
    rec->subtype = subtype;
    rec->version = version;
    rec->vendor = vendor;
    rec->internal = internal;
    rec->internal_count = internal == nullptr
                              ? 0
                              : (internal_count < kInternalSlots ? internal_count : kInternalSlots);
    rec->external = external;
    rec->external_count = external_count;
    rec->rows = rows;
    rec->row_count = row_count;
    rec->data_size = data_size;
    rec->flags = flags;
    for (tDWORD i = 0; i < row_count; ++i) {
      const PropertyRow* row = &rows[i];
      if (!rec->by_id.emplace(row->id, row).second) continue;  // the first row of an id serves it
      if (row->flags & pfREQUIRED) rec->required.push_back(row->id);
      if (row->id == PROP_INTERFACE_COMPATIBILITY && (row->flags & pfCONST) &&
          !(row->flags & pfCONST_PTR)) {
        rec->compat = static_cast<tIID>(row->value);
      }
    }
    CoreState* core = Core();
    std::unique_lock<ShardedSharedMutex> lock(core->iface_mu);
    for (const auto& other : core->interfaces) {
      if (other->iid == iid && other->pid == pid && other->subtype == subtype)
        return ERR_ALREADY_EXISTS;
    }
    core->interfaces.push_back(std::move(rec));
    return errOK;
  });
}

}  // namespace hv::kernel
