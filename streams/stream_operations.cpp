// The stream operations of the stream enumerator: CreateIO, Copy, Rename and Delete, and the
// routines they share for paths, data, moves and finding the current stream again.
#include <cstring>

#include "host/module_state.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "platform/win32.h"
#include "streams/stream_names.h"
#include "streams/stream_objptr_internal.h"

namespace hv::streams {
namespace {

// Upper limit of the transfer buffer in CopyStreamData; a shorter stream gets a buffer of just its
// own size.
constexpr tDWORD kCopyPiece = 4096;

// Both conditions count: the state says where the enumerator stands, and the pointer is what
// callers dereference next. d must not be null, so callers check the handle first.
bool OnItem(const StreamObjPtrData* d) {
  return d->m_nState == STATE_ON_ITEM && d->m_pCurrent != nullptr;
}

// Creates a native file IO child of parent on path (UTF-16, terminated) with the modes.
tERROR OpenStreamIo(hOBJECT parent, const char16_t* path, tDWORD access, tDWORD open,
                    hOBJECT* out_io) {
  *out_io = nullptr;
  hOBJECT io = nullptr;
  tERROR result = ObjCreate(parent, &io, IID_IO, PID_NATIVE_IO, 0);
  if (HV_FAILED(result)) return result;
  result = PropSetStr(io, nullptr, PROP_NAME, path, 0, CP_UNICODE);
  if (HV_SUCCEEDED(result)) result = PropSetDword(io, PROP_OPEN_MODE, open);
  if (HV_SUCCEEDED(result)) result = PropSetDword(io, PROP_ACCESS_MODE, access);
  if (HV_SUCCEEDED(result)) result = ObjCreateDone(io);
  // A failure at any step closes the half-made IO, so no child stays behind under the parent and
  // *out_io keeps its null.
  if (HV_FAILED(result)) {
    ObjClose(io);
    return result;
  }
  *out_io = io;
  return result;
}

// Puts ':' in front of the name of `bytes` bytes (its terminator included) that starts at
// offset `at` of buffer, unless it starts with one; the buffer has 2 bytes of room behind it.
// *out_bare gets the units of the name without its colon and terminator. False when the
// name has no terminator.
bool PrefixColon(WorkBuffer& buffer, tDWORD at, tDWORD bytes, tDWORD* out_bare) {
  tBYTE* p = buffer.data() + at;
  tDWORD units = bytes / 2;
  const char16_t* text = reinterpret_cast<const char16_t*>(p);
  // The zero test must come first, because units - 1 would wrap around for an empty export.
  if (units == 0 || text[units - 1] != 0) return false;
  --units;
  // A leading colon is kept and not doubled. For ":s" bytes is 6, so units goes from 3 to 2 and
  // *out_bare becomes 1.
  if (units > 0 && text[0] == u':') {
    *out_bare = units - 1;
    return true;
  }
  // Source and target overlap, hence memmove. The terminator moves along: for "s" these are 4
  // bytes shifted by 2, which uses up the spare room the caller left.
  std::memmove(p + 2, p, 2 * units + 2);
  // The colon is written as two bytes, low byte first, because the buffer holds UTF-16LE.
  p[0] = ':';
  p[1] = 0;
  *out_bare = units;
  return true;
}

}  // namespace

tERROR CreateIO(hOBJECT obj, hOBJECT* out_io, hOBJECT name, tDWORD access, tDWORD open) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr || out_io == nullptr) return ERR_INVALID_PARAMETER;
  *out_io = nullptr;
  d->m_nLastError = 0;
  // Without a name the current stream is the subject, so the enumerator must stand on one; with a
  // name its position does not matter and is left as it is.
  if (name == nullptr && !OnItem(d)) return ERR_NOT_INITIALIZED;

  WorkBuffer path(obj);
  tERROR result;
  if (name != nullptr) {
    if (d->m_pszFileName == nullptr || d->m_pszFileName[0] == 0) return ERR_NOT_INITIALIZED;
    if (PropGetDword(name, PROP_INTERFACE_ID) != IID_STRING) return ERR_UNSUPPORTED_INTERFACE;
    tDWORD name_size = 0;
    result =
        Str(name)->Length(name, &name_size, STR_RANGE_ALL, CP_UNICODE, STR_FLAG_WITH_TERMINATOR);
    if (HV_FAILED(result)) return result;
    // The file name is counted without its terminator, so the stream name lands directly behind
    // it. A file name of 5 units and the name "s" need 10 + 4 bytes, plus 2 for a colon that may
    // have to be inserted.
    tDWORD file_bytes = 2 * TextUnits(d->m_pszFileName);
    result = path.Reserve(file_bytes + name_size + 2);
    if (HV_FAILED(result)) return result;
    std::memcpy(path.data(), d->m_pszFileName, file_bytes);
    tDWORD got = 0;
    // The export is offered 2 bytes less than what is left, which keeps the room PrefixColon needs
    // to shift the name.
    result = Str(name)->ExportToBuffer(name, &got, STR_RANGE_ALL, path.data() + file_bytes,
                                       path.size() - file_bytes - 2, CP_UNICODE,
                                       STR_FLAG_WITH_TERMINATOR);
    if (HV_FAILED(result)) return result;
    tDWORD bare = 0;
    // The name must name a stream of this file, nothing else.
    if (!PrefixColon(path, file_bytes, got, &bare) ||
        !StreamNameAcceptable(path.text() + file_bytes / 2 + 1, bare))
      return ERR_INVALID_PARAMETER;
  } else {
    result = BuildStreamPath(obj, path);
    if (HV_FAILED(result)) return result;
  }

  hOBJECT io = nullptr;
  result = OpenStreamIo(obj, path.text(), access, open, &io);
  if (HV_FAILED(result)) return result;
  // The mark keeps the IO from being taken as a file whose streams are listed.
  PropSetBool(io, PropIsStream(), 1);
  *out_io = io;
  return result;
}

tERROR Copy(hOBJECT obj, hOBJECT destination, tBOOL replace) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  d->m_nLastError = 0;
  if (!OnItem(d)) return ERR_NOT_INITIALIZED;
  if (destination == nullptr) return ERR_INVALID_PARAMETER;
  // Without replace an existing target makes the open fail with ERR_ALREADY_EXISTS before any of
  // its data is touched.
  tDWORD open = replace ? OPEN_CREATE_ALWAYS : OPEN_CREATE_NEW;
  tDWORD kind = PropGetDword(destination, PROP_INTERFACE_ID);

  ObjRef destination_io;
  tERROR result;
  hOBJECT made = nullptr;
  switch (kind) {
    case IID_IO:
      // The replace flag plays no part for an IO: its old data goes either way.
      result = IoSetSize(destination, 0);
      if (HV_FAILED(result)) return result;
      destination_io.m_hObj = destination;  // not owned: the caller's IO
      break;
    case IID_OBJPTR:
      // Its current object; the enumerator itself would be opened on its own stream and
      // emptied before it is read.
      if (destination == obj) return ERR_INVALID_PARAMETER;
      result = PtrCreateIO(destination, &made, nullptr, ACCESS_WRITE, open);
      if (HV_FAILED(result)) return result;
      // From here on the reference owns the IO, so the early returns below close it too.
      destination_io.m_hObj = made;
      destination_io.m_bOwned = 1;
      break;
    case IID_STRING: {
      WorkBuffer target(obj);
      tDWORD start = 0;
      tDWORD units = 0;
      result = BuildTargetPath(obj, destination, target, &start, &units);
      if (HV_FAILED(result)) return result;
      // A copy onto the current stream itself would empty it before reading it.
      if (SameName(target.text() + start, units, StreamName(d->m_pCurrent),
                   d->m_pCurrent->StreamNameLength / 2, false))
        return ERR_INVALID_PARAMETER;
      result = OpenStreamIo(obj, target.text(), ACCESS_WRITE, open, &made);
      if (HV_FAILED(result)) return result;
      destination_io.m_hObj = made;
      destination_io.m_bOwned = 1;
      break;
    }
    default: return ERR_UNSUPPORTED_INTERFACE;
  }

  hOBJECT source = nullptr;
  // A null name selects the current stream. This open comes after the destination's, so a refused
  // destination leaves the source unopened.
  result = CreateIO(obj, &source, nullptr, ACCESS_READ, OPEN_EXISTING_ONLY);
  if (HV_FAILED(result)) return result;
  ObjRef source_io(source, true);
  result = CopyStreamData(destination_io.m_hObj, source);
  // The data is where it belongs once the IOs are closed; only then is the list read again.
  source_io.Release();
  destination_io.Release();
  // A caller's IO leaves the list alone; the other two kinds may have added or resized a stream of
  // this file. The reload's outcome then becomes the result of the copy.
  if (HV_SUCCEEDED(result) && (kind == IID_OBJPTR || kind == IID_STRING)) {
    WorkBuffer saved(obj);
    result = ReloadAndReposition(obj, saved);
  }
  return result;
}

// Tries Copy and Delete first, and turns to the file functions when the copy fails. The two ways
// leave the enumerator in different places, which moved_by_files keeps apart.
tERROR Rename(hOBJECT obj, hOBJECT destination, tBOOL replace) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  d->m_nLastError = 0;
  if (!OnItem(d)) return ERR_NOT_INITIALIZED;

  WorkBuffer source(obj);
  WorkBuffer target(obj);
  bool moved_by_files = false;
  tERROR result = Copy(obj, destination, replace);
  if (HV_SUCCEEDED(result)) {
    // Delete already steps to the following stream, so the reload below finds that one again. When
    // it ends past the last stream, the reload returns 0 at once.
    if (HV_FAILED(Delete(obj))) result = WARN_SOURCE_NOT_DELETED;
  } else {
    // The failed copy left the enumerator on its source, so the path can still be built from the
    // current record. BuildTargetPath repeats the name checks, so a name such as "x/y" does not
    // reach the file functions.
    result = BuildStreamPath(obj, source);
    if (HV_SUCCEEDED(result)) result = BuildTargetPath(obj, destination, target);
    if (HV_SUCCEEDED(result)) {
      result = MoveWithFallbacks(obj, source.text(), target.text(), replace);
      moved_by_files = true;
    }
  }
  if (HV_SUCCEEDED(result)) {
    // After a move by the file functions the current record names a stream that is gone:
    // the list is read again and the enumerator stands before its first stream.
    tERROR reload =
        moved_by_files ? AcquireStreamList(obj, nullptr) : ReloadAndReposition(obj, source);
    // Replacing the result just on failure lets WARN_SOURCE_NOT_DELETED survive a successful
    // reload.
    if (HV_FAILED(reload)) result = reload;
  }
  return result;
}

tERROR Delete(hOBJECT obj) {
  StreamObjPtrData* d = Data(obj);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  WorkBuffer path(obj);
  tERROR result = BuildStreamPath(obj, path);
  if (HV_FAILED(result)) return result;
  if (!DeleteFileW(path.text())) {
    // The error is read right after the failing call, before another platform call can overwrite
    // it.
    d->m_nLastError = GetLastError();
    return MapWin32Error(d->m_nLastError);
  }
  // The old list is still in memory, so the enumerator can step off the deleted record to its
  // successor. Reloading first would search for a name that is gone.
  result = Next(obj);
  // Reaching the end is not a failure here: after the last stream is deleted, ReloadAndReposition
  // sees no current stream and returns 0.
  if (HV_SUCCEEDED(result) || result == ERR_END_OF_LIST || result == ERR_OUT_OF_OBJECT)
    return ReloadAndReposition(obj, path);
  return result;
}

tERROR BuildTargetPath(hOBJECT enumerator, hOBJECT destination, WorkBuffer& buffer,
                       tDWORD* out_name_start, tDWORD* out_name_units) {
  StreamObjPtrData* d = Data(enumerator);
  if (d == nullptr || destination == nullptr) return ERR_INVALID_PARAMETER;
  tDWORD kind = PropGetDword(destination, PROP_INTERFACE_ID);
  tDWORD name_size = 0;
  tERROR result;
  if (kind == IID_IO || kind == IID_OBJPTR) {
    // A null buffer asks for the size alone; the name itself is fetched by a second call once the
    // buffer is large enough.
    result = PropGetStr(destination, &name_size, PROP_FULL_NAME, nullptr, 0, CP_UNICODE);
  } else if (kind == IID_STRING) {
    result = Str(destination)
                 ->ExportToBuffer(destination, &name_size, STR_RANGE_ALL, nullptr, 0, CP_UNICODE,
                                  STR_FLAG_WITH_TERMINATOR);
  } else {
    return ERR_UNSUPPORTED_INTERFACE;
  }
  if (HV_FAILED(result)) return result;

  tDWORD file_bytes = 2 * TextUnits(d->m_pszFileName);
  result = buffer.Reserve(file_bytes + name_size + 2);
  if (HV_FAILED(result)) return result;
  if (file_bytes != 0) std::memcpy(buffer.data(), d->m_pszFileName, file_bytes);
  tBYTE* name = buffer.data() + file_bytes;
  // The name may fill the buffer up to the last 2 bytes, which stay free for the colon.
  tDWORD room = buffer.size() - file_bytes - 2;
  tDWORD got = 0;
  if (kind == IID_STRING) {
    result = Str(destination)
                 ->ExportToBuffer(destination, &got, STR_RANGE_ALL, name, room, CP_UNICODE,
                                  STR_FLAG_WITH_TERMINATOR);
  } else {
    result = PropGetStr(destination, &got, PROP_FULL_NAME, name, room, CP_UNICODE);
  }
  if (HV_FAILED(result)) return result;
  // Keeps the scan below inside the buffer should the reported size exceed what was offered.
  if (got > room) got = room;

  // A destination stays a stream of the same file.
  const char16_t* text = reinterpret_cast<const char16_t*>(name);
  // The loop runs over the reported units rather than stopping at the first NUL, so a separator
  // behind an embedded NUL is found as well.
  for (tDWORD i = 0; i < got / 2; ++i) {
    if (text[i] == u'\\' || text[i] == u'/') return ERR_INVALID_PARAMETER;
  }
  tDWORD bare = 0;
  if (!PrefixColon(buffer, file_bytes, got, &bare) ||
      !StreamNameAcceptable(buffer.text() + file_bytes / 2 + 1, bare))
    return ERR_INVALID_PARAMETER;
  // The bare name begins behind the file name and its colon: for a file name of 10 units it starts
  // at unit 11.
  if (out_name_start != nullptr) *out_name_start = file_bytes / 2 + 1;
  if (out_name_units != nullptr) *out_name_units = bare;
  return errOK;
}

tERROR CopyStreamData(hOBJECT destination, hOBJECT source) {
  if (destination == nullptr || source == nullptr) return ERR_INVALID_PARAMETER;
  // Emptying first matters when the source is shorter, since the old tail would otherwise remain
  // behind the new data.
  tERROR result = IoSetSize(destination, 0);
  if (HV_FAILED(result)) return result;
  tQWORD size = 0;
  result = IoGetSize(source, &size, 0);
  if (HV_FAILED(result) || size == 0) return result;

  tDWORD piece = size < kCopyPiece ? static_cast<tDWORD>(size) : kCopyPiece;
  void* buffer = nullptr;
  // The buffer comes from the destination's heap and goes back through the same handle. Failures
  // in the loop break instead of returning, so that MemFree is reached.
  result = MemAlloc(destination, &buffer, piece);
  if (HV_FAILED(result)) return result;
  tQWORD position = 0;
  while (position < size) {
    // The last round takes the remainder: 4097 bytes are read as 4096 at position 0 and 1 at
    // position 4096.
    tDWORD count = size - position < piece ? static_cast<tDWORD>(size - position) : piece;
    tDWORD read = 0;
    result = IoSeekRead(source, &read, position, buffer, count);
    if (HV_FAILED(result)) break;
    if (read > count) read = count;
    if (read == 0) {
      // The source ends before the size it reported: the copy cannot advance.
      result = ERR_FAILED;
      break;
    }
    result = IoSeekWrite(destination, nullptr, position, buffer, read);
    if (HV_FAILED(result)) break;
    // Advances by what was read, not by what was asked for, so a short read is continued from
    // where it stopped.
    position += read;
  }
  MemFree(destination, buffer);
  return result;
}

tERROR ReloadAndReposition(hOBJECT enumerator, WorkBuffer& buffer) {
  StreamObjPtrData* d = Data(enumerator);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  // The caller gets an empty text when there is no current stream to look for. The buffer must
  // already hold at least 2 bytes.
  buffer.data()[0] = 0;
  buffer.data()[1] = 0;
  if (!OnItem(d)) return errOK;
  tDWORD name_bytes = d->m_pCurrent->StreamNameLength;
  tERROR result = buffer.Reserve(name_bytes + 2);
  if (HV_FAILED(result)) return result;
  // The name must be saved before the list is read again, because m_pCurrent points into the list
  // being replaced. StreamNameLength counts bytes; the 2 extra ones take the terminator that
  // follows the name in the record.
  std::memcpy(buffer.data(), StreamName(d->m_pCurrent), name_bytes + 2);
  result = AcquireStreamList(enumerator, nullptr);
  if (HV_FAILED(result)) return result;
  return WalkToName(enumerator, buffer.text(), name_bytes / 2);
}

tERROR FetchCurrentName(hOBJECT enumerator, WorkBuffer& buffer) {
  for (;;) {
    tDWORD got = 0;
    tERROR result =
        PropGetStr(enumerator, &got, PROP_NAME, buffer.data(), buffer.size(), CP_UNICODE);
    // Success and failures other than a short buffer end the loop here; a short buffer is enlarged
    // and the name asked for afresh.
    if (result != ERR_BUFFER_TOO_SMALL) return result;
    result = buffer.Grow(buffer.size() + 100);
    if (HV_FAILED(result)) return result;
  }
}

tERROR MoveWithFallbacks(hOBJECT enumerator, const char16_t* source, const char16_t* destination,
                         tBOOL replace) {
  StreamObjPtrData* d = Data(enumerator);
  if (d == nullptr) return ERR_INVALID_PARAMETER;
  d->m_nLastError = 0;
  DWORD flags = MOVEFILE_COPY_ALLOWED | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(source, destination, flags)) return errOK;
  if (HV_SUCCEEDED(MoveFileReplacing(source, destination, replace))) return errOK;
  // The third argument tells CopyFileW to fail when the target exists, so it is the opposite of
  // replace.
  if (CopyFileW(source, destination, replace ? FALSE : TRUE)) {
    // The outcome of this removal is ignored: the data has arrived, so the move counts as done
    // even if the source stays.
    DeleteFileW(source);
    return errOK;
  }
  // Taken before Trace runs, which might disturb the thread's last error.
  DWORD error = GetLastError();
  d->m_nLastError = error;
  Trace(enumerator, kTraceFailure, "CopyFile returns error %d", static_cast<int>(error));
  return MapWin32Error(error);
}

tERROR MoveFileReplacing(const char16_t* source, const char16_t* destination, tBOOL replace) {
  if (MoveFileW(source, destination)) return errOK;
  // MoveFileW does not overwrite, so a target in the way shows up as this error. Another error, or
  // a call without replace, leaves the target untouched.
  if (GetLastError() == ERROR_ALREADY_EXISTS && replace) {
    if (DeleteFileW(destination) && MoveFileW(source, destination)) return errOK;
  }
  return ERR_FAILED;
}

}  // namespace hv::streams
