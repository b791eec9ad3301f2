/*
 * Serves the kernel's IO calls from a vector that belongs to the test. RegisterRecordingIo has to
 * run before NewRecordingIo, which ties the caller's state to the new object; the functions in the
 * table reach that state through the stored pointer. Nothing here copies or frees the state, so it
 * must outlive the IO.
 */
#include "container/testing/recording_io.h"

#include <algorithm>
#include <cstring>

#include "kernel/testing/test_interface.h"

namespace hv::testing {
namespace {

struct RecordingIoData {
  RecordingIoState* state;
};

RecordingIoState* StateOf(hOBJECT io) { return ObjData<RecordingIoData>(io)->state; }

tERROR SeekRead(hOBJECT io, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size) {
  if (out_count != nullptr) *out_count = 0;
  RecordingIoState* s = StateOf(io);
  // Testing pos first keeps the unsigned subtraction from wrapping. With 10 bytes of data, a read
  // of 5 at 8 gets 2 bytes and WARN_EOF; at 12 it gets none.
  tQWORD available = pos < s->data.size() ? s->data.size() - pos : 0;
  tDWORD count = static_cast<tDWORD>(std::min<tQWORD>(size, available));
  if (count != 0) std::memcpy(buffer, s->data.data() + pos, count);
  if (out_count != nullptr) *out_count = count;
  return count < size ? WARN_EOF : errOK;
}

tERROR SeekWrite(hOBJECT io, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size) {
  RecordingIoState* s = StateOf(io);
  tDWORD count = s->max_write != 0 ? std::min(size, s->max_write) : size;
  const auto* bytes = static_cast<const tBYTE*>(buffer);
  // The log takes the whole request, even when max_write cuts what is stored: with a limit of 4, a
  // write of 10 logs 10 bytes but stores and reports 4.
  s->writes.push_back({pos, std::vector<tBYTE>(bytes, bytes + size)});
  // A write beyond the end fills the gap with zeros.
  if (s->data.size() < pos + count) s->data.resize(pos + count);
  if (count != 0) std::memcpy(s->data.data() + pos, buffer, count);
  if (out_count != nullptr) *out_count = count;
  return errOK;
}

tERROR GetSize(hOBJECT io, tQWORD* out_size, tDWORD) {
  *out_size = StateOf(io)->data.size();
  return errOK;
}

tERROR SetSize(hOBJECT io, tQWORD size) {
  StateOf(io)->data.resize(size);
  return errOK;
}

tERROR Flush(hOBJECT io) {
  ++StateOf(io)->flushes;
  return errOK;
}

const IoTable kTable = {SeekRead, SeekWrite, GetSize, SetSize, Flush};

}  // namespace

tERROR RegisterRecordingIo(hOBJECT root) {
  return RegisterTestInterface(root, IID_IO, kRecordingIoPid, nullptr, nullptr, 0,
                               sizeof(RecordingIoData), &kTable, 5);
}

hOBJECT NewRecordingIo(hOBJECT parent, RecordingIoState* state, tDWORD access) {
  hOBJECT io = nullptr;
  if (HV_FAILED(ObjCreate(parent, &io, IID_IO, kRecordingIoPid))) return nullptr;
  ObjData<RecordingIoData>(io)->state = state;
  if (HV_FAILED(PropSetDword(io, PROP_ACCESS_MODE, access)) || HV_FAILED(ObjCreateDone(io))) {
    ObjClose(io);
    return nullptr;
  }
  return io;
}

}  // namespace hv::testing
