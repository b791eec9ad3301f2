// The Windows file functions: CreateFileW, CloseHandle, GetFileAttributesW, DeleteFileW,
// MoveFileExW, MoveFileW and CopyFileW, over hv::platform::File and the stream store.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <new>
#include <string>

#include "platform/copy.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_state.h"
#include "platform/internal/handles.h"
#include "platform/internal/sys.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "platform/utf.h"

namespace hv::platform {
namespace {

// Runs f, which returns a Win32 code; sets the last error from it and gives success.
template <typename F>
BOOL Run(F&& f) {
  // Every exit of f ends up here as a code, a thrown exception included, so none of them unwinds
  // through the extern "C" functions into the caller.
  DWORD e;
  try {
    e = f();
  } catch (const std::bad_alloc&) {
    e = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    e = ERROR_INVALID_FUNCTION;
  }
  // Set on success too, so an older error does not linger. A caller that wants another code after
  // a success has to set it once Run has returned.
  SetLastError(e);
  return e == ERROR_SUCCESS ? TRUE : FALSE;
}

// A zero-terminated UTF-16 path as a split stream path of bytes.
DWORD PathOf(LPCWSTR path, StreamPath* out) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  std::string bytes;
  // Fails for text without a byte form, such as a lone U+D800, before any file system call.
  if (!Utf16ToBytes(std::u16string_view(path, Utf16Length(path)), &bytes))
    return ERROR_INVALID_NAME;
  if (DWORD e = ValidatePath(bytes); e != ERROR_SUCCESS) return e;
  *out = SplitStreamPath(bytes);
  // The split yields new strings, so the file part is checked again by itself: ":s" passes as a
  // whole path text but leaves nothing before the colon.
  if (out->has_stream) {
    if (DWORD e = ValidateStreamName(out->stream); e != ERROR_SUCCESS) return e;
    if (DWORD e = ValidatePath(out->file); e != ERROR_SUCCESS) return e;
  }
  return ERROR_SUCCESS;
}

}  // namespace
}  // namespace hv::platform

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                          LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                          HANDLE /*hTemplateFile*/) {
  using namespace hv::platform;
  // Replaced only after registration has succeeded, so each early return or exception inside Run
  // leaves the failure value. Run's own result can therefore be ignored.
  HANDLE handle = INVALID_HANDLE_VALUE;
  Run([&]() -> DWORD {
    // Utf16Length below reads through the pointer, so NULL has to be stopped first.
    if (lpFileName == nullptr) return ERROR_INVALID_PARAMETER;
    OpenOptions o;
    switch (dwCreationDisposition) {
      case CREATE_NEW: o.disposition = Disposition::kCreateNew; break;
      case CREATE_ALWAYS: o.disposition = Disposition::kCreateAlways; break;
      case OPEN_EXISTING: o.disposition = Disposition::kOpenExisting; break;
      case OPEN_ALWAYS: o.disposition = Disposition::kOpenAlways; break;
      case TRUNCATE_EXISTING: o.disposition = Disposition::kTruncateExisting; break;
      default: return ERROR_INVALID_PARAMETER;
    }
    // Specific rights count like the generic ones: 0x1 gives read, 0x2 or 0x4 gives write,
    // 0x10000000 gives both. Access 0 matches neither test and stays kAccessNone.
    constexpr DWORD kGenericAll = 0x10000000u, kReadData = 0x1, kWriteData = 0x2, kAppendData = 0x4;
    o.access = kAccessNone;
    if (dwDesiredAccess & (GENERIC_READ | kGenericAll | kReadData)) o.access |= kAccessRead;
    if (dwDesiredAccess & (GENERIC_WRITE | kGenericAll | kWriteData | kAppendData))
      o.access |= kAccessWrite;
    o.allow_directory = (dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    std::unique_ptr<File> file;
    DWORD e = File::Open(std::u16string_view(lpFileName, Utf16Length(lpFileName)),
                         PathKind::kStreamPath, o, &file);
    if (e != ERROR_SUCCESS) return e;
    // Ownership of the File moves to the handle table here; CloseHandle takes it back with
    // TakeOwnedHandle.
    HANDLE h = RegisterOwnedHandle(std::move(file));
    // The table signals failure with null, but callers of CreateFileW test for
    // INVALID_HANDLE_VALUE, so null must not get out.
    if (h == nullptr) return ERROR_TOO_MANY_OPEN_FILES;
    handle = h;
    return ERROR_SUCCESS;
  });
  // This has to follow Run, which has just set the last error to 0. OPEN_ALWAYS on an existing
  // file thus returns a valid handle with last error 183, and on a new file 0.
  if (handle != INVALID_HANDLE_VALUE &&
      (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS)) {
    // As on Windows: success, and the last error tells that the file was already there.
    std::shared_ptr<FileState> s = LookupHandle(handle);
    if (s != nullptr && !s->created) SetLastError(ERROR_ALREADY_EXISTS);
  }
  return handle;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  using namespace hv::platform;
  // Module pseudo handles own no File, so they are answered before the handle table is asked.
  if (hObject == Kernel32Handle() || hObject == NtdllHandle()) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return Run([&]() -> DWORD {
    // The File now belongs to this lambda and is destroyed at its end, so the handle is used up
    // even when Close reports an error.
    std::unique_ptr<File> file = TakeOwnedHandle(hObject);
    if (file == nullptr) return ERROR_INVALID_HANDLE;
    return file->Close();
  });
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  using namespace hv::platform;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  Run([&]() -> DWORD {
    StreamPath sp;
    if (DWORD e = PathOf(lpFileName, &sp); e != ERROR_SUCCESS) return e;
    OpenOptions o;
    o.access = kAccessNone;
    o.allow_directory = true;
    if (!sp.has_stream) {
      struct stat st;
      // Flags 0 follow symbolic links, so a link reports on its target.
      if (sys::fstatat(AT_FDCWD, sp.file.c_str(), &st, 0) != 0) {
        return PathErrorFromErrno(errno, sp.file.c_str());
      }
      // FIFOs, sockets and devices are answered from their status alone, since opening one can
      // block or act on the device.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        attributes = AttributesFromStat(st);
        return ERROR_SUCCESS;
      }
    }
    std::unique_ptr<File> file;
    DWORD e = File::OpenStream(sp.file, sp.stream, o, &file);
    // Only for the file itself: a stat cannot tell whether a named stream exists, so a stream path
    // keeps the error.
    if (e == ERROR_ACCESS_DENIED && !sp.has_stream) {
      // Not readable: what the status tells is all that can be known.
      struct stat st;
      if (sys::fstatat(AT_FDCWD, sp.file.c_str(), &st, 0) != 0) {
        return PathErrorFromErrno(errno, sp.file.c_str());
      }
      attributes = AttributesFromStat(st);
      return ERROR_SUCCESS;
    }
    if (e != ERROR_SUCCESS) return e;
    DWORD a = 0;
    if (DWORD r = file->GetAttributes(&a); r != ERROR_SUCCESS) return r;
    attributes = a;
    return ERROR_SUCCESS;
  });
  return attributes;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  using namespace hv::platform;
  return Run([&]() -> DWORD {
    StreamPath sp;
    if (DWORD e = PathOf(lpFileName, &sp); e != ERROR_SUCCESS) return e;
    if (sp.has_stream) {
      OpenOptions o;
      o.access = kAccessNone;
      o.allow_directory = true;
      std::unique_ptr<File> file;
      // Opens the file that holds the stream, not the stream, and keeps it open while the store
      // removes the entry. Folders are allowed as holders.
      if (DWORD e = File::OpenStream(sp.file, std::string_view(), o, &file); e != ERROR_SUCCESS) {
        return e;
      }
      const std::shared_ptr<FileState>& s = file->state();
      return StoreOf(s->store).Remove(s->base(), sp.stream);
    }
    struct stat st;
    // Without following links, a link to a folder is not S_ISDIR here and is deleted as a link.
    if (sys::fstatat(AT_FDCWD, sp.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return PathErrorFromErrno(errno, sp.file.c_str());
    }
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    // Device and inode identify the entry just checked, as the path alone could name another one
    // by the time of the deletion.
    FileIdentity id{st.st_dev, st.st_ino};
    return DeletePathWithStreams(sp.file, false, CurrentStore(), &id);
  });
}

BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  using namespace hv::platform;
  return Run([&]() -> DWORD {
    constexpr DWORD kWriteThrough = 8;
    // Write-through (8) is accepted but changes nothing below. Flags 11 (1 + 2 + 8) pass, 4 is
    // refused.
    if (dwFlags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | kWriteThrough)) {
      return ERROR_INVALID_PARAMETER;
    }
    StreamPath from, to;
    // Both paths are checked before anything on disk is touched, so a bad target name leaves the
    // source alone.
    if (DWORD e = PathOf(lpExistingFileName, &from); e != ERROR_SUCCESS) return e;
    if (DWORD e = PathOf(lpNewFileName, &to); e != ERROR_SUCCESS) return e;
    bool replace = dwFlags & MOVEFILE_REPLACE_EXISTING;
    if (from.has_stream != to.has_stream) return ERROR_INVALID_PARAMETER;
    if (from.has_stream) return MoveStream(from, to, replace);
    return MoveFilePath(from.file, to.file, replace, dwFlags & MOVEFILE_COPY_ALLOWED);
  });
}

BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  // MoveFileExW goes through Run itself, so the last error is already set.
  return MoveFileExW(lpExistingFileName, lpNewFileName, MOVEFILE_COPY_ALLOWED);
}

BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  using namespace hv::platform;
  return Run([&]() -> DWORD {
    StreamPath from, to;
    if (DWORD e = PathOf(lpExistingFileName, &from); e != ERROR_SUCCESS) return e;
    if (DWORD e = PathOf(lpNewFileName, &to); e != ERROR_SUCCESS) return e;
    if (from.has_stream != to.has_stream) return ERROR_INVALID_PARAMETER;
    // Compared with FALSE because any nonzero BOOL, such as 2, means true.
    if (from.has_stream) return CopyStream(from, to, bFailIfExists != FALSE);
    return CopyFilePath(from.file, to.file, bFailIfExists != FALSE, false);
  });
}

}  // extern "C"
