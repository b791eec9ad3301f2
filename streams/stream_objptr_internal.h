// What the routines of the stream enumerator share: its interface methods, its life and
// property routines (registered in stream_objptr_registration.cpp) and the routines of the
// stream operations.
#pragma once

#include "host/abi/abi.h"
#include "streams/stream_list.h"
#include "streams/stream_objptr.h"
#include "streams/work_buffer.h"

namespace hv::streams {

// ---- Life (internal table) ----

// Slot 0: whether an enumerator can be made over obj. 0 when obj is a native file IO, not
// opened on a stream, whose file has a named stream (its list is then cached on it as
// PROP_STREAM_LIST); ERR_NOT_MATCHED for an IO opened on a stream; ERR_OBJECT_NOT_FOUND
// when the file has no named stream; else the failure.
tERROR ObjectProbe(hOBJECT obj);
// Slot 2: takes the parent as base IO when it is a native file IO not opened on a stream.
tERROR ObjectInit(hOBJECT obj);
// Slot 3: reads the list (taking a list the probe cached on the base IO) and stands before
// the first stream. ERR_NOT_IMPLEMENTED without a file; ERR_END_OF_LIST for a file without
// named streams unless PROP_STREAM_ALLOW_EMPTY; ERR_BAD_PROPERTY_VALUE for a base IO whose
// full name has a colon (see FileNameAcceptable).
tERROR ObjectInitDone(hOBJECT obj);
// Slot 6: frees the list and the file name; the base IO is left alone.
tERROR ObjectClose(hOBJECT obj);

// ---- ObjPtr methods (external table, slot order) ----

// 0: an IO (IID_IO, PID_NATIVE_IO, child of the enumerator, marked PROP_IS_STREAM) on the
// current stream, or with name (a host string object holding a stream name, with or without
// a leading ':') on that stream of the file, which need not exist yet; opened with access
// and open. ERR_NOT_INITIALIZED without a current stream (no name) or before the enumerator
// has a file; ERR_UNSUPPORTED_INTERFACE for a name that is not a string object;
// ERR_INVALID_PARAMETER for a name the platform's stream-name check refuses.
tERROR CreateIO(hOBJECT obj, hOBJECT* out_io, hOBJECT name, tDWORD access, tDWORD open);
// 1: the current stream's data into destination: an IO (emptied first), an ObjPtr (an IO on
// its current object, through its CreateIO) or a string object holding a stream name of the
// same file (open mode 7 with replace, else 2). After an ObjPtr or string destination the
// list is read again and the enumerator stands on the same stream. ERR_NOT_INITIALIZED
// without a current stream; ERR_UNSUPPORTED_INTERFACE for another kind; ERR_INVALID_PARAMETER
// for a stream name with '/' or '\' or one the platform's check refuses, and for a
// destination that is the current stream itself (which would lose its data).
tERROR Copy(hOBJECT obj, hOBJECT destination, tBOOL replace);
// 2: Copy, then Delete; the enumerator then stands on the stream that followed the moved
// one (or past the end). WARN_SOURCE_NOT_DELETED when only the delete failed: both streams
// stay and the enumerator stays on the source. When the copy fails, a move through the file
// functions (MoveWithFallbacks); after such a move the list is read again and the
// enumerator stands before its first stream.
tERROR Rename(hOBJECT obj, hOBJECT destination, tBOOL replace);
// 3: removes the current stream; the list is read again and the enumerator stands on the
// stream that followed, or past the end. A failure of the removal: its mapped Win32 error
// (also in m_nLastError), nothing changed.
tERROR Delete(hOBJECT obj);
// 4: reads the list again by the file name and stands before the first stream.
tERROR Reset(hOBJECT obj, tBOOL arg);
// 5: a sibling enumerator over the same file, standing where this one stands.
tERROR Clone(hOBJECT obj, hOBJECT* out_clone);
// 6: to the next stream; ERR_END_OF_LIST past the last (and afterwards), ERR_NOT_INITIALIZED
// in STATE_NONE.
tERROR Next(hOBJECT obj);
// 7, 8: ERR_NOT_SUPPORTED: streams have no hierarchy.
tERROR StepUp(hOBJECT obj);
tERROR StepDown(hOBJECT obj);
// 9: makes the stream named by target (an IO or ObjPtr by its PROP_FULL_NAME, a string by
// its text) the current one, whatever the state; an exact spelling wins over a case-blind
// match. Not found: ERR_OBJECT_NOT_FOUND, before the first stream. ERR_NOT_INITIALIZED
// without a list.
tERROR ChangeTo(hOBJECT obj, hOBJECT target);

// ---- Property routines (object, out size, property, buffer, size) ----

// PROP_NAME and PROP_FULL_NAME: the current stream's bare name with its terminator.
tERROR GetCurrentName(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
// PROP_SIZE: the current stream's size as 32 bits; ERR_BUFFER_TOO_SMALL (size 0) at 4 GiB.
tERROR GetSize32(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
// PROP_SIZE_Q: the current stream's size as 64 bits.
tERROR GetSize64(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
// PROP_ATTRIBUTES: the current stream's Win32 attributes (size 4 without a buffer, with
// no system call).
tERROR GetAttributes(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
// PROP_STREAM_FILE_NAME, get and set. The set refuses a name with a colon
// (ERR_BAD_PROPERTY_VALUE) and in every case drops the base IO.
tERROR GetFileName(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
tERROR SetFileName(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size);
// PROP_BASE_IO, set: a native file IO not opened on a stream (pointer-sized handle); frees
// the file name. Anything else: ERR_BAD_PROPERTY_VALUE and no base IO.
tERROR SetBaseIo(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size);
// PROP_MASK, set: ERR_READ_ONLY.
tERROR SetMask(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size);

// ---- Shared routines ----

// The stream path of the current stream (file name, ':', stream name, terminator) into
// buffer, which grows as needed. ERR_NOT_INITIALIZED without a current stream.
tERROR BuildStreamPath(hOBJECT enumerator, WorkBuffer& buffer);
// The name of target into buffer (with its terminator; the buffer grows as needed): an IO's
// or ObjPtr's PROP_FULL_NAME, a string's text. *out_units, when given, gets the name's
// units without the terminator (a text may hold further NUL units). ERR_UNSUPPORTED_INTERFACE
// for another kind.
tERROR GetTargetName(hOBJECT target, hOBJECT enumerator, WorkBuffer& buffer,
                     tDWORD* out_units = nullptr);
// The stream path of the stream of this file that destination names (a string's text, an
// IO's or ObjPtr's PROP_FULL_NAME, with or without a leading ':') into buffer.
// ERR_INVALID_PARAMETER when the name holds '/' or '\' or fails the platform's stream-name
// check: a destination stays a stream of the same file. *out_name_units, when given, gets
// the units of the bare name, which starts at out_name_start units into the buffer.
tERROR BuildTargetPath(hOBJECT enumerator, hOBJECT destination, WorkBuffer& buffer,
                       tDWORD* out_name_start = nullptr, tDWORD* out_name_units = nullptr);
// Copies source's data into destination from position 0, emptying destination first, in
// pieces of at most 4096 bytes. A source that yields nothing before the size it reported
// ends the copy with ERR_FAILED.
tERROR CopyStreamData(hOBJECT destination, hOBJECT source);
// After a change to the file's streams: reads the list again and stands on the stream it
// stood on (by name; the buffer receives it). 0 at once when not on a stream;
// ERR_END_OF_LIST, past the end, when the stream is gone.
tERROR ReloadAndReposition(hOBJECT enumerator, WorkBuffer& buffer);
// Walks ptr (a stream enumerator before its first stream) with its own Next until it stands
// on the stream named name (units UTF-16 units): the exact spelling when its list has one,
// else the first one equal without regard to case (Linux keeps names that differ only in
// case apart). The failure of Next, ERR_END_OF_LIST at the end, when there is none.
tERROR WalkToName(hOBJECT ptr, const char16_t* name, tDWORD units);
// The current stream's PROP_NAME into buffer, growing it by 100 bytes while it is short.
tERROR FetchCurrentName(hOBJECT enumerator, WorkBuffer& buffer);
// Moves the stream at source to destination: MoveFileExW, then MoveFileReplacing, then
// CopyFileW and DeleteFileW of the source. When all fail: the copy's Win32 error (traced
// and kept in m_nLastError), mapped.
tERROR MoveWithFallbacks(hOBJECT enumerator, const char16_t* source, const char16_t* destination,
                         tBOOL replace);
// MoveFileW; with replace, a destination in the way is deleted and the move tried once more.
// 0 or ERR_FAILED.
tERROR MoveFileReplacing(const char16_t* source, const char16_t* destination, tBOOL replace);

// Whether io is a native file IO that was not opened on a stream (not marked PROP_IS_STREAM):
// the only kind of object whose file an enumerator lists. checker is the object on whose
// behalf ObjCheck runs.
bool IsFileIo(hOBJECT checker, hOBJECT io);

// The enumerator's data, or null for a null handle.
inline StreamObjPtrData* Data(hOBJECT obj) {
  return obj != nullptr ? ObjData<StreamObjPtrData>(obj) : nullptr;
}

}  // namespace hv::streams
