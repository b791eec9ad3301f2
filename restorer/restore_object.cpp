// RestoreObject: recreates a captured file from its container: content, attributes, times,
// named streams and security descriptor.
//
// The target path is opened once, by the new file's native IO. Everything applied after that
// goes through that IO (content, attributes, times, security descriptor), except the named
// streams, which are opened through a stream enumerator as paths of the file. Their names come
// from the container file, so each one must pass the platform's check of stream names first:
// a name with a '/' or a ':' would otherwise reach a different file than the one restored.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "container/value_names.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "platform/paths.h"
#include "platform/utf.h"
#include "restorer/copy_content.h"
#include "restorer/hv_restorer.h"
#include "restorer/restorer_support.h"

namespace hv::restorer {
namespace {

// Open modes of the new file: create it, or (replace flag set) create or replace it.
constexpr tDWORD kOpenRestoreNew = 0x62;
constexpr tDWORD kOpenRestoreReplace = 0x67;

// Whether a stream name taken from the container (UTF-16LE, size bytes, up to its first NUL
// unit, as a host string object takes it) is one the platform accepts as a stream name.
bool StreamNameAcceptable(const tBYTE* value, tDWORD size) {
  std::u16string text;
  for (tDWORD i = 0; i + 1 < size; i += 2) {
    char16_t unit = static_cast<char16_t>(value[i] | (value[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  std::string bytes;
  if (!hv::platform::Utf16ToBytes(text, &bytes)) return false;
  return hv::platform::ValidateStreamName(bytes) == 0;
}

// Attributes and times, in the order they are applied. A value the container lacks is
// skipped; the first failing set is returned and nothing after it is applied.
//
// The read-only bit is held back (*deferred gets the full attributes): a read-only file
// takes away the write permission that an unprivileged process needs to record the
// creation time and to add streams, so it is set only once those are done.
tERROR RestoreAttributesAndTimes(hOBJECT container, hOBJECT file, std::optional<tDWORD>* deferred) {
  tDWORD attributes = 0;
  if (HV_SUCCEEDED(ReadFixedNamedValue(container, cNP_HV_FILE_ATTRIBUTES, &attributes, 4))) {
    tERROR result = PropSetDword(file, PROP_ATTRIBUTES, attributes & ~FILE_ATTR_READONLY);
    if (HV_FAILED(result)) return result;
    if (attributes & FILE_ATTR_READONLY) *deferred = attributes;
  }
  struct TimeProp {
    const char* name;
    tPROPID id;
  };
  static constexpr TimeProp kTimes[] = {
      {cNP_HV_FILE_CREATION_TIME, PROP_CREATION_TIME},
      {cNP_HV_FILE_LAST_WRITE_TIME, PROP_LAST_WRITE_TIME},
      {cNP_HV_FILE_LAST_ACCESS_TIME, PROP_LAST_ACCESS_TIME},
  };
  for (const TimeProp& t : kTimes) {
    tBYTE time[8];
    if (HV_FAILED(ReadFixedNamedValue(container, t.name, time, sizeof(time)))) continue;
    tERROR result = PropSet(file, nullptr, t.id, time, sizeof(time));
    if (HV_FAILED(result)) return result;
  }
  return errOK;
}

// What became of one saved stream.
enum class StreamOutcome {
  kNone,      // the container has no stream of this index: the streams are done
  kRestored,  // the stream holds the saved bytes
  kFailed,    // it could not be made (none is left that holds other bytes)
};

// Recreates saved stream `index` of the file named file_name. A stream that fails does not
// end the streams: every stream that can be written is, and the caller (who knows what the
// container holds) can tell which are missing.
StreamOutcome RestoreStream(hOBJECT obj, hOBJECT container, const char16_t* file_name,
                            tDWORD index) {
  char prop_name[kPropNameBuffer];
  if (!SavedStreamPropName(prop_name, index, true)) return StreamOutcome::kNone;
  tDWORD present = 0;
  if (HV_FAILED(GetNamedProp(container, &present, prop_name, nullptr, 0)))
    return StreamOutcome::kNone;

  hOBJECT made = nullptr;
  if (HV_FAILED(ObjCreate(obj, &made, IID_OBJPTR, PID_NTFS_STREAM_ENUM, 0)))
    return StreamOutcome::kFailed;
  ObjRef enumerator(made, true);
  if (HV_FAILED(PropSetStr(made, nullptr, PROP_STREAM_FILE_NAME, file_name, 0, CP_UNICODE)) ||
      HV_FAILED(PropSetBool(made, PROP_STREAM_ALLOW_EMPTY, 1)) || HV_FAILED(ObjCreateDone(made)))
    return StreamOutcome::kFailed;

  // The data is read before the stream is made, so that a stream whose data cannot be read
  // is not made at all. A name saved without its data (none there) still makes an empty
  // stream.
  char data_name[kPropNameBuffer];
  if (!SavedStreamPropName(data_name, index, false)) return StreamOutcome::kFailed;
  HostBlock data(obj);
  tDWORD data_size = 0;
  const tERROR data_read = ReadNamedValue(container, data_name, &data, &data_size);
  const bool data_absent = data_read == ERR_NOT_FOUND || data_read == ERR_END_OF_LIST;
  if (HV_FAILED(data_read) && !data_absent) return StreamOutcome::kFailed;

  hOBJECT stream_io = nullptr;
  {
    HostBlock name(obj);
    tDWORD name_size = 0;
    if (HV_FAILED(ReadNamedValue(container, prop_name, &name, &name_size)))
      return StreamOutcome::kFailed;
    if (!StreamNameAcceptable(name.bytes(), name_size)) return StreamOutcome::kFailed;
    hOBJECT text = nullptr;
    if (HV_FAILED(ObjCreateQuick(obj, &text, IID_STRING, PID_ANY, 0)))
      return StreamOutcome::kFailed;
    ObjRef text_ref(text, true);
    if (HV_FAILED(Str(text)->ImportFromBuffer(text, nullptr, name.get(), name_size, CP_UNICODE, 0)))
      return StreamOutcome::kFailed;
    if (HV_FAILED(PtrCreateIO(made, &stream_io, text, ACCESS_WRITE, OPEN_CREATE_ALWAYS)))
      return StreamOutcome::kFailed;
  }
  ObjRef stream(stream_io, true);
  if (HV_FAILED(data_read)) return StreamOutcome::kFailed;

  // The stream's data must have reached the file before the next stream is taken. A stream
  // whose data did not arrive whole goes again: a stream missing is better than one that
  // holds other bytes than were saved.
  if (HV_FAILED(IoSeekWrite(stream_io, nullptr, 0, data.get(), data_size)) ||
      HV_FAILED(IoFlush(stream_io))) {
    PropSetBool(stream_io, pgOBJECT_DELETE_ON_CLOSE, 1);
    return StreamOutcome::kFailed;
  }
  return StreamOutcome::kRestored;
}

// The main result after the content was copied: the security descriptor, when the container
// holds one. Attributes, times and streams are applied before it and never change it.
tERROR RestoreSecurity(hOBJECT obj, hOBJECT container, hOBJECT file) {
  tDWORD size = 0;
  const tERROR present = GetNamedProp(container, &size, cNP_HV_FILE_SECURITY, nullptr, 0);
  // None recorded: nothing to apply. A lookup that failed is the restore's failure: the
  // file would otherwise be kept without the owner and mode it was stored with.
  if (present == ERR_NOT_FOUND || present == ERR_END_OF_LIST ||
      (HV_SUCCEEDED(present) && size == 0))
    return errOK;
  if (HV_FAILED(present)) return present;
  HostBlock buffer(obj);
  tERROR result = buffer.Allocate(size);
  if (HV_SUCCEEDED(result)) {
    tDWORD got = 0;
    result = GetNamedProp(container, &got, cNP_HV_FILE_SECURITY, buffer.get(), size);
  }
  if (HV_SUCCEEDED(result))
    result = PropSet(file, nullptr, PROP_SECURITY_DESCRIPTOR, buffer.get(), size);
  buffer.Free();
  Trace(obj, kTraceInfo, "hv\trestore security %terr, size %u", result, size);
  return result;
}

// The full name the new file was opened at, into block; false when it cannot be read.
bool OpenedFullName(hOBJECT file, HostBlock* block) {
  tDWORD size = 0;
  if (HV_FAILED(PropGetStr(file, &size, PROP_FULL_NAME, nullptr, 0, CP_UNICODE)) || size < 2)
    return false;
  if (HV_FAILED(block->Allocate(size + 2))) return false;
  std::memset(block->get(), 0, size + 2);
  tDWORD got = 0;
  return HV_SUCCEEDED(PropGetStr(file, &got, PROP_FULL_NAME, block->get(), size, CP_UNICODE));
}

}  // namespace

tERROR RestoreObject(hOBJECT obj, hOBJECT container, const char16_t* target, tDWORD replace) {
  if (obj == nullptr || container == nullptr) return ERR_INVALID_PARAMETER;
  // The container's named-property slots are called below: it must be a container.
  if (HV_FAILED(ObjCheck(obj, container, IID_POSIO_SP, 0, 0, 0))) return ERR_INVALID_PARAMETER;
  Trace(obj, kTraceEnterLeave, "hv\tEnter HVRestorer::RestoreObject");

  hOBJECT made = nullptr;
  tERROR result = ObjCreate(obj, &made, IID_IO, PID_NATIVE_IO, 0);
  if (HV_SUCCEEDED(result)) {
    ObjRef file(made, true);
    HostBlock stored_name(obj);
    const char16_t* name = target;
    if (name == nullptr) {
      tDWORD size = 0;
      result = ReadNamedValue(container, cNP_HV_FULLNAME, &stored_name, &size);
      name = static_cast<const char16_t*>(stored_name.get());
    }
    if (HV_SUCCEEDED(result))
      result = PropSetStr(made, nullptr, PROP_FULL_NAME, name, 0, CP_UNICODE);
    if (HV_SUCCEEDED(result))
      result =
          PropSetDword(made, PROP_OPEN_MODE, replace != 0 ? kOpenRestoreReplace : kOpenRestoreNew);
    if (HV_SUCCEEDED(result)) result = PropSetDword(made, PROP_ACCESS_MODE, ACCESS_READ_WRITE);
    if (HV_SUCCEEDED(result)) result = PropSetBool(made, PROP_NATIVE_RESTORE_FLAG, 0);
    if (HV_SUCCEEDED(result)) {
      result = ObjCreateDone(made);
      if (HV_SUCCEEDED(result)) {
        // The file exists from here on: it is kept only if the content and the security
        // descriptor arrive.
        result = CopyContent(obj, container, made);
        if (HV_SUCCEEDED(result)) {
          std::optional<tDWORD> read_only;
          // Attributes and times that could not be set do not keep the streams away.
          RestoreAttributesAndTimes(container, made, &read_only);
          HostBlock opened(obj);
          const char16_t* stream_file = name;
          if (OpenedFullName(made, &opened))
            stream_file = static_cast<const char16_t*>(opened.get());
          for (tDWORD index = 0;
               RestoreStream(obj, container, stream_file, index) != StreamOutcome::kNone; ++index) {
          }
          if (read_only) PropSetDword(made, PROP_ATTRIBUTES, *read_only);
          result = RestoreSecurity(obj, container, made);
        }
        if (HV_FAILED(result)) PropSetBool(made, pgOBJECT_DELETE_ON_CLOSE, 1);
      }
    }
    // Closing the new file's IO is where a replaced file takes the old one's place; a close
    // that could not do that leaves the old file and must not be reported as a restore.
    file.m_hObj = nullptr;
    tERROR closed = ObjClose(made);
    if (HV_SUCCEEDED(result) && HV_FAILED(closed)) result = closed;
  }

  Trace(obj, kTraceEnterLeave, "hv\tLeave HVRestorer::RestoreObject res = %terr", result);
  return result;
}

}  // namespace hv::restorer
