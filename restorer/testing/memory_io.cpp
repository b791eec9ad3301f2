/*
 * Implements an IO over a heap-held MemoryIoState, which tests adjust to provoke short transfers,
 * wrong sizes and failed security reads. Registration ties the methods, the property row and the
 * init and close hooks to a plug-in id, and must come before NewMemoryIo. ObjectInit allocates the
 * state, the methods and property handlers reach it through StateOf, and ObjectClose deletes it.
 * Tests get the same state from MemoryIo, so a change affects the next call.
 */
#include "restorer/testing/memory_io.h"

#include <algorithm>
#include <cstring>

#include "kernel/faults.h"
#include "kernel/testing/test_interface.h"

namespace hv::testing {
namespace {

// The object's own data area holds just this pointer, since the vector and optionals in
// MemoryIoState need real construction and destruction.
struct MemoryIoData {
  MemoryIoState* state;
};

MemoryIoState* StateOf(hOBJECT io) { return ObjData<MemoryIoData>(io)->state; }

tERROR SeekRead(hOBJECT io, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size) {
  if (out_count != nullptr) *out_count = 0;
  if (tERROR e = hv::kernel::FaultHit("SeekRead")) return e;
  MemoryIoState* s = StateOf(io);
  if (pos > s->data.size()) return ERR_OUT_OF_OBJECT;
  tQWORD available = s->data.size() - pos;
  tDWORD asked = size;
  if (s->max_read != 0) asked = std::min(asked, s->max_read);
  tDWORD count = static_cast<tDWORD>(std::min<tQWORD>(asked, available));
  if (count != 0) std::memcpy(buffer, s->data.data() + pos, count);
  if (out_count != nullptr) *out_count = count;
  // Compared with the capped amount, so max_read alone does not signal the end: with 10 bytes and
  // max_read 4, asking for 8 at position 0 gives 4 and errOK, at position 8 it gives 2 and
  // WARN_EOF.
  return count < asked ? WARN_EOF : errOK;
}

tERROR SeekWrite(hOBJECT io, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size) {
  if (out_count != nullptr) *out_count = 0;
  if (tERROR e = hv::kernel::FaultHit("SeekWrite")) return e;
  MemoryIoState* s = StateOf(io);
  ++s->write_calls;
  tDWORD count = s->max_write != 0 ? std::min(size, s->max_write) : size;
  // Writing past the end zero-fills the gap: with 4 bytes of data, a 2-byte write at position 6
  // makes 8, bytes 4 and 5 being zero.
  if (s->data.size() < pos + count) s->data.resize(pos + count);
  if (count != 0) std::memcpy(s->data.data() + pos, buffer, count);
  if (out_count != nullptr) *out_count = count;
  return errOK;
}

tERROR GetSize(hOBJECT io, tQWORD* out_size, tDWORD) {
  if (tERROR e = hv::kernel::FaultHit("GetSize")) return e;
  MemoryIoState* s = StateOf(io);
  *out_size = s->reported_size ? *s->reported_size : s->data.size();
  return errOK;
}

tERROR SetSize(hOBJECT io, tQWORD size) {
  if (tERROR e = hv::kernel::FaultHit("SetSize")) return e;
  MemoryIoState* s = StateOf(io);
  ++s->set_size_calls;
  s->data.resize(size);
  return errOK;
}

tERROR Flush(hOBJECT io) {
  if (tERROR e = hv::kernel::FaultHit("Flush")) return e;
  ++StateOf(io)->flush_calls;
  return errOK;
}

tERROR GetSecurity(hOBJECT io, tDWORD* out_size, tPROPID, void* buffer, tDWORD size) {
  MemoryIoState* s = StateOf(io);
  if (out_size != nullptr) *out_size = 0;
  if (!s->security) return ERR_PROPERTY_NOT_FOUND;
  tDWORD have = static_cast<tDWORD>(s->security->size());
  if (buffer == nullptr && size == 0) {
    // The size is filled in even when security_size_result is an error.
    if (out_size != nullptr) *out_size = have;
    return s->security_size_result;
  }
  if (s->security_read_result != 0) return s->security_read_result;
  if (size < have) return ERR_BUFFER_TOO_SMALL;
  // std::min keeps the unsigned subtraction from wrapping: 20 bytes shrunk by 4 give 16, shrunk by
  // 30 give 0.
  tDWORD give = have - std::min(have, s->security_shrink);
  std::memcpy(buffer, s->security->data(), give);
  if (out_size != nullptr) *out_size = give;
  return errOK;
}

tERROR SetSecurity(hOBJECT io, tDWORD* out_size, tPROPID, const void* buffer, tDWORD size) {
  const tBYTE* bytes = static_cast<const tBYTE*>(buffer);
  // A size of 0 stores an empty descriptor, which GetSecurity treats as present, unlike an unset
  // one.
  StateOf(io)->security = std::vector<tBYTE>(bytes, bytes + size);
  if (out_size != nullptr) *out_size = size;
  return errOK;
}

const PropertyRow kMemoryIoRows[] = {
    {PROP_SECURITY_DESCRIPTOR, 0, 0, 0, GetSecurity, SetSecurity},
};

const IoTable kMemoryIoTable = {SeekRead, SeekWrite, GetSize, SetSize, Flush};

tERROR ObjectInit(hOBJECT io) {
  ObjData<MemoryIoData>(io)->state = new MemoryIoState();
  return errOK;
}

tERROR ObjectClose(hOBJECT io) {
  delete StateOf(io);
  ObjData<MemoryIoData>(io)->state = nullptr;
  return errOK;
}

constexpr InternalTable MakeInternal() {
  InternalTable t{};
  t.ObjectInit = ObjectInit;
  t.ObjectClose = ObjectClose;
  return t;
}
const InternalTable kMemoryIoInternal = MakeInternal();
const InternalTable kPlainInternal{};

}  // namespace

tERROR RegisterMemoryIo(hOBJECT root, tPID pid) {
  // The 1 and the 5 are the entry counts of kMemoryIoRows and kMemoryIoTable and must change with
  // them.
  return RegisterTestInterface(root, IID_IO, pid, &kMemoryIoInternal, kMemoryIoRows, 1,
                               sizeof(MemoryIoData), &kMemoryIoTable, 5);
}

tERROR RegisterTestObjects(hOBJECT root) {
  tERROR e = RegisterMemoryIo(root, kMemoryIoPid);
  if (HV_FAILED(e)) return e;
  return RegisterTestInterface(root, kPlainObjectIid, kMemoryIoPid, &kPlainInternal, nullptr, 0, 0);
}

hOBJECT NewMemoryIo(hOBJECT parent, const std::vector<tBYTE>& data, tPID pid) {
  hOBJECT io = nullptr;
  if (HV_FAILED(ObjCreateQuick(parent, &io, IID_IO, pid, 0))) return nullptr;
  // StateOf assumes a MemoryIoData, so pid must be one registered through RegisterMemoryIo.
  StateOf(io)->data = data;
  return io;
}

hOBJECT NewPlainObject(hOBJECT parent) {
  hOBJECT obj = nullptr;
  if (HV_FAILED(ObjCreateQuick(parent, &obj, kPlainObjectIid, 0, 0))) return nullptr;
  return obj;
}

// The reference ends with the IO: ObjectClose deletes the state behind it.
MemoryIoState& MemoryIo(hOBJECT io) { return *StateOf(io); }

tERROR SetText(hOBJECT obj, tPROPID prop, const std::u16string& text) {
  // The length is in bytes and includes the NUL unit: "ab" gives 2 * 3 = 6.
  return PropSetStr(obj, nullptr, prop, text.c_str(), static_cast<tDWORD>(2 * (text.size() + 1)),
                    CP_UNICODE);
}

}  // namespace hv::testing
