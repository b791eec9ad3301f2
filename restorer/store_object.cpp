// StoreObject: captures a file's full name, attributes, times, security descriptor, named
// streams and content into a container.
#include <cstring>

#include "container/value_names.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "restorer/copy_content.h"
#include "restorer/hv_restorer.h"
#include "restorer/restorer_support.h"

namespace hv::restorer {
namespace {

// Magic texts of two other container formats, which are never captured.
constexpr char kRefusedMagicF[4] = {'Z', 'R', 'Q', 'F'};
constexpr char kRefusedMagicA[4] = {'Z', 'R', 'Q', 'A'};

// ERR_OBJECT_REFUSED when the data that source stands for begins with the magic of another
// container format. That data is source itself for a native file, else the IO that source's
// object reference names (nothing is checked when it names none).
tERROR CheckRefusedFormat(hOBJECT obj, hOBJECT source, tPID pid) {
  hOBJECT io = nullptr;
  if (pid == PID_NATIVE_IO) {
    io = source;
  } else {
    hOBJECT referenced = nullptr;
    tDWORD size = 0;
    if (HV_FAILED(PropGet(source, &size, PROP_NATIVE_BASE_OBJECT, &referenced, sizeof(referenced))))
      return errOK;
    // The reference is only followed to a live IO: its table is about to be called.
    if (referenced == nullptr || HV_FAILED(ObjCheck(obj, referenced, IID_IO, 0, 0, 0)))
      return errOK;
    io = referenced;
  }
  char magic[4] = {};
  tDWORD read = 0;
  tERROR result = IoSeekRead(io, &read, 0, magic, sizeof(magic));
  if (HV_FAILED(result) || read != sizeof(magic)) return errOK;
  if (std::memcmp(magic, kRefusedMagicF, 4) == 0 || std::memcmp(magic, kRefusedMagicA, 4) == 0)
    return ERR_OBJECT_REFUSED;
  return errOK;
}

// Attributes and the three times. Returns the capture result: that of the last write, or
// the first failing one (the times after it are not written).
tERROR StoreAttributesAndTimes(hOBJECT source, hOBJECT container, tERROR capture) {
  tDWORD attributes = 0;
  tDWORD size = 0;
  tERROR read = PropGet(source, &size, PROP_NATIVE_ATTRIBUTES, &attributes, sizeof(attributes));
  if (HV_FAILED(read))
    read = PropGet(source, &size, PROP_ATTRIBUTES, &attributes, sizeof(attributes));
  if (HV_SUCCEEDED(read))
    capture = SetNamedProp(container, cNP_HV_FILE_ATTRIBUTES, &attributes, sizeof(attributes));

  struct TimeProp {
    tPROPID id;
    const char* name;
  };
  static constexpr TimeProp kTimes[] = {
      {PROP_CREATION_TIME, cNP_HV_FILE_CREATION_TIME},
      {PROP_LAST_ACCESS_TIME, cNP_HV_FILE_LAST_ACCESS_TIME},
      {PROP_LAST_WRITE_TIME, cNP_HV_FILE_LAST_WRITE_TIME},
  };
  for (const TimeProp& t : kTimes) {
    if (HV_FAILED(capture)) break;
    tBYTE time[8] = {};
    if (HV_FAILED(PropGet(source, &size, t.id, time, sizeof(time)))) continue;
    capture = SetNamedProp(container, t.name, time, sizeof(time));
  }
  return capture;
}

// The security descriptor. Failures are traced and never change the capture.
void StoreSecurity(hOBJECT obj, hOBJECT source, hOBJECT container, tERROR capture) {
  tDWORD size = 0;
  tERROR result = PropGet(source, &size, PROP_SECURITY_DESCRIPTOR, nullptr, 0);
  if ((HV_FAILED(result) && result != ERR_BUFFER_TOO_SMALL) || size == 0) {
    Trace(obj, kTraceFailure, "hv\tget security size failed, size %u, %terr", size, result);
    return;
  }
  HostBlock buffer(obj);
  tERROR allocated = buffer.Allocate(size);
  Trace(obj, kTraceEnterLeave, "hv\tsecurity size = %u, 0x%x (loc err 0x%x)", size, capture,
        allocated);
  if (HV_FAILED(allocated)) return;
  tDWORD new_size = 0;
  result = PropGet(source, &new_size, PROP_SECURITY_DESCRIPTOR, buffer.get(), size);
  if (HV_FAILED(result)) {
    tDWORD win_error = PropGetDword(source, PROP_NATIVE_ERROR);
    Trace(obj, kTraceFailure,
          "hv\tget security failed, size %u, new size %d locerr 0x%x, winerr 0x%x", size, new_size,
          result, win_error);
    return;
  }
  // Only the bytes the host gave are kept: a descriptor that shrank between the two calls
  // must not carry the rest of the block along.
  tDWORD stored = new_size != 0 && new_size < size ? new_size : size;
  result = SetNamedProp(container, cNP_HV_FILE_SECURITY, buffer.get(), stored);
  Trace(obj, kTraceInfo, "hv\tstore security, size %u, %terr", stored, result);
}

// Saves the current stream of enumerator under index i. True when both its data and its name
// were stored.
bool StoreCurrentStream(hOBJECT obj, hOBJECT enumerator, hOBJECT container, tDWORD index) {
  tDWORD size = PropGetDword(enumerator, PROP_SIZE);
  if (size > kMaxSavedStream) {
    Trace(obj, kTraceInfo, "hv\tStream of size %u>1Mb, skipped", size);
    return false;
  }
  // An empty stream cannot be kept: a named value has at least one byte.
  if (size == 0) return false;

  char prop_name[kPropNameBuffer];
  if (!SavedStreamPropName(prop_name, index, false)) return false;

  {
    hOBJECT stream_io = nullptr;
    if (HV_FAILED(PtrCreateIO(enumerator, &stream_io, nullptr, ACCESS_READ, OPEN_EXISTING_ONLY)))
      return false;
    ObjRef stream(stream_io, true);
    HostBlock data(obj);
    if (HV_FAILED(data.Allocate(size))) return false;
    // What the stream does not deliver of its size reads as zeros, never as old memory.
    std::memset(data.get(), 0, size);
    if (HV_FAILED(IoSeekRead(stream_io, nullptr, 0, data.get(), size))) return false;
    if (HV_FAILED(SetNamedProp(container, prop_name, data.get(), size))) return false;
  }

  tDWORD name_size = 0;
  if (HV_FAILED(PropGetStr(enumerator, &name_size, PROP_NAME, nullptr, 0, CP_UNICODE)) ||
      name_size == 0)
    return false;
  HostBlock name(obj);
  if (HV_FAILED(name.Allocate(name_size))) return false;
  std::memset(name.get(), 0, name_size);
  if (!SavedStreamPropName(prop_name, index, true)) return false;
  tDWORD got = 0;
  if (HV_FAILED(PropGetStr(enumerator, &got, PROP_NAME, name.get(), name_size, CP_UNICODE)))
    return false;
  if (got == 0 || got > name_size) got = name_size;
  return HV_SUCCEEDED(SetNamedProp(container, prop_name, name.get(), got));
}

// The named streams of a native file, through a stream enumerator over its full name.
// Nothing here changes the capture: a stream that cannot be saved is left out.
void StoreStreams(hOBJECT obj, hOBJECT container, const void* full_name, tDWORD name_size) {
  hOBJECT made = nullptr;
  if (HV_FAILED(ObjCreate(obj, &made, IID_OBJPTR, PID_NTFS_STREAM_ENUM, 0))) return;
  ObjRef enumerator(made, true);
  PropSetStr(made, nullptr, PROP_STREAM_FILE_NAME, full_name, name_size, CP_UNICODE);
  PropSetBool(made, PROP_STREAM_ALLOW_EMPTY, 1);
  if (HV_FAILED(ObjCreateDone(made))) return;
  tDWORD index = 0;
  while (HV_SUCCEEDED(PtrNext(made))) {
    if (StoreCurrentStream(obj, made, container, index)) ++index;
  }
}

}  // namespace

tERROR StoreObject(hOBJECT obj, hOBJECT source, hOBJECT container) {
  if (obj == nullptr || source == nullptr || container == nullptr) return ERR_INVALID_PARAMETER;
  // The container's named-property slots are called below: it must be a container.
  if (HV_FAILED(ObjCheck(obj, container, IID_POSIO_SP, 0, 0, 0))) return ERR_INVALID_PARAMETER;
  Trace(obj, kTraceEnterLeave, "hv\tEnter HVRestorer::StoreObject");

  tERROR result = ObjCheck(obj, source, IID_IO, 0, 0, 0);
  if (HV_FAILED(result)) return result;
  tPID pid = PropGetDword(source, PROP_PLUGIN_ID);
  if (pid == PID_REFUSED_BY_RESTORER) return ERR_NOT_SUPPORTED;
  result = CheckRefusedFormat(obj, source, pid);
  if (HV_FAILED(result)) return result;

  tDWORD name_size = 0;
  result = PropGetStr(source, &name_size, PROP_FULL_NAME, nullptr, 0, CP_UNICODE);
  if (HV_FAILED(result) || name_size <= 2) return ERR_INVALID_PARAMETER;
  HostBlock full_name(obj);
  result = full_name.Allocate(name_size);
  if (HV_FAILED(result)) return result;
  std::memset(full_name.get(), 0, name_size);
  tDWORD got = 0;
  result = PropGetStr(source, &got, PROP_FULL_NAME, full_name.get(), name_size, CP_UNICODE);
  if (HV_FAILED(result)) return result;

  tERROR capture = SetNamedProp(container, cNP_HV_FULLNAME, full_name.get(), name_size);
  if (HV_SUCCEEDED(capture)) {
    capture = StoreAttributesAndTimes(source, container, capture);
    StoreSecurity(obj, source, container, capture);
    if (HV_SUCCEEDED(capture) && pid == PID_NATIVE_IO)
      StoreStreams(obj, container, full_name.get(), name_size);
  }
  full_name.Free();
  if (HV_SUCCEEDED(capture)) capture = CopyContent(obj, source, container);

  Trace(obj, kTraceEnterLeave, "hv\tLeave HVRestorer::StoreObject res = %terr", capture);
  return capture;
}

}  // namespace hv::restorer
