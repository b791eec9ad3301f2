// The Windows file-function subset that the module calls, implemented over POSIX by
// libhv_platform.so. The types and constants are our own definitions with the widths and
// values the module relies on; nothing here comes from a system header.
//
// Paths
//   Paths are POSIX paths given as UTF-16 (WCHAR, zero-terminated). They are turned into
//   the bytes on disk losslessly: valid UTF-16 becomes UTF-8, and a lone surrogate
//   U+DC80..U+DCFF becomes the single byte 0x80..0xFF it stands for (the reverse of how a
//   name whose bytes are not UTF-8 is read). Any other lone surrogate, and escaped bytes
//   that would read back as a different text, are refused with ERROR_INVALID_NAME, so no
//   two paths meet one name on disk (platform/utf.h).
//
// Stream paths: when a colon means a stream
//   Every path given to CreateFileW, GetFileAttributesW, DeleteFileW, MoveFileExW,
//   MoveFileW and CopyFileW is read as a stream path: its last component (the text after
//   the last '/') is split at its LAST colon. The text before it is the file's path, the
//   text after it the stream name ("dir/a.txt:Zone.Identifier" names the stream
//   "Zone.Identifier" of "dir/a.txt"). A last component without a colon names the file
//   itself (its unnamed main stream). Colons in folder components are part of those
//   folders' names. Stream names hold no colon, so the last colon is always the separator:
//   "dir/x:y:s" is stream "s" of file "dir/x:y". A file whose own name contains a colon is
//   addressed itself by naming its unnamed stream, as Windows spells it: "dir/x:y::$DATA"
//   (the suffix in any letter case) is the file "dir/x:y". Code of our own that opens a
//   file whose name may contain colons may also use hv::platform::File with
//   PathKind::kFileName (platform/file.h), where a colon is always part of the name.
//
//   A stream name is refused with ERROR_INVALID_NAME before it reaches the file system when
//   it is empty, has a NUL or '/', is "." or "..", or is longer than 255 bytes of UTF-8.
//
// Errors
//   A failing function returns FALSE, INVALID_HANDLE_VALUE or NULL and leaves a Win32
//   error code for GetLastError, which is kept per thread. The codes are mapped from errno
//   in one table (platform/errors.cpp); the codes used are defined below.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define HV_PLATFORM_API __attribute__((visibility("default")))
#else
#define HV_PLATFORM_API
#endif

// No calling-convention keywords on Linux; kept so declarations read as the module expects.
#define WINAPI
#define NTAPI

typedef void* HANDLE;  // pointer-sized; a file handle, or a module pseudo handle
typedef HANDLE HMODULE;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;  // pointer-sized like size_t on every width we build
typedef void* LPVOID;
typedef void* PVOID;
typedef char16_t WCHAR;  // one UTF-16 code unit
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const char* LPCSTR;
typedef int32_t NTSTATUS;  // ntdll status: 0 success, negative (top bit) failure

// Any exported function, as GetProcAddress gives it; cast it to the real type before calling.
// (A pointer to a function without parameters casts to any function type without warnings.)
typedef void (*FARPROC)(void);

typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;  // ignored by this platform
  BOOL bInheritHandle;          // ignored: handles are never inherited by child processes
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// CreateFileW: desired access (0 = query only, no data access).
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
// CreateFileW: share mode (accepted and not enforced: POSIX has no share modes).
constexpr DWORD FILE_SHARE_READ = 1;
constexpr DWORD FILE_SHARE_WRITE = 2;
constexpr DWORD FILE_SHARE_DELETE = 4;
// CreateFileW: creation disposition.
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
// CreateFileW: flags (folders open only with this flag).
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

// MoveFileExW flags.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 2;

// File attributes (GetFileAttributesW and hv::platform::File).
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// VirtualAlloc / VirtualFree.
constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_RESERVE = 0x2000;
constexpr DWORD MEM_RELEASE = 0x8000;
constexpr DWORD PAGE_READWRITE = 4;

// Win32 error codes (GetLastError).
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;  // a folder on the way is missing
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;  // CREATE_NEW onto an existing file
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;        // a move or copy onto an existing target
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;  // a name or path too long
constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
constexpr DWORD ERROR_DIRECTORY = 267;  // a folder where a file is needed, or back
constexpr DWORD ERROR_NOT_OWNER = 288;
constexpr DWORD ERROR_TOO_MANY_LINKS = 1142;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;  // a symbolic link that is refused
constexpr DWORD ERROR_FILE_SYSTEM_LIMITATION = 665;  // a stream too large for the stream store
constexpr DWORD ERROR_INVALID_DATA = 13;             // malformed bytes (security record, ...)
constexpr DWORD ERROR_EA_TABLE_FULL = 277;
constexpr DWORD ERROR_NOT_LOCKED = 158;

// NTSTATUS values of NtQueryInformationFile.
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = static_cast<NTSTATUS>(0xC0000003u);
constexpr NTSTATUS STATUS_INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);

// Information classes of NtQueryInformationFile; only FileStreamInformation is served
// (any other value gives STATUS_INVALID_INFO_CLASS). A fixed underlying type, so that
// any value can be passed.
enum FILE_INFORMATION_CLASS : int32_t {
  FileStreamInformation = 22,
};

// The status block NtQueryInformationFile fills: the status and the number of bytes
// written to the buffer. Two pointer-sized words, as published: 8 bytes in a 32-bit
// build (which is the size the module reserves), 16 bytes in a 64-bit build. Callers
// declare an IO_STATUS_BLOCK (never a raw 8-byte buffer), so the block always fits.
typedef struct _IO_STATUS_BLOCK {
  uintptr_t status_or_pointer;  // the NTSTATUS of the call, widened
  uintptr_t information;        // bytes of records written to the buffer
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// One record of the FileStreamInformation chain, in the published layout (offsets 0, 4,
// 8, 16, 24 on every width). StreamName is StreamNameLength bytes of UTF-16, not
// terminated: "::$DATA" for the main stream, ":name:$DATA" for a named one.
// NextEntryOffset is 0 in the last record, else the distance to the next record, which
// starts 8-byte aligned.
typedef struct _FILE_STREAM_INFORMATION {
  ULONG NextEntryOffset;
  ULONG StreamNameLength;
  LARGE_INTEGER StreamSize;
  LARGE_INTEGER StreamAllocationSize;
  WCHAR StreamName[1];
} FILE_STREAM_INFORMATION, *PFILE_STREAM_INFORMATION;

static_assert(offsetof(FILE_STREAM_INFORMATION, StreamNameLength) == 4);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamSize) == 8);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamAllocationSize) == 16);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == 24);
static_assert(sizeof(IO_STATUS_BLOCK) == 2 * sizeof(void*));

// NtQueryInformationFile(file handle, status block, buffer, buffer length, class).
// For FileStreamInformation: fills the buffer with the chain of stream records of the
// file the handle was opened on (also when it was opened through a stream path): first
// "::$DATA" with the file's size, then ":name:$DATA" with each named stream's size, in
// the store's order. Returns STATUS_SUCCESS; STATUS_BUFFER_OVERFLOW when not every
// record fits (the records that fit whole are written, the status block's information
// says how many bytes); STATUS_INVALID_INFO_CLASS for another class;
// STATUS_INVALID_HANDLE for a handle that is not an open file handle; a failure status
// when the streams cannot be read. The module gets it only through
// GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtQueryInformationFile").
typedef NTSTATUS(NTAPI* PFN_NtQueryInformationFile)(HANDLE FileHandle,
                                                    PIO_STATUS_BLOCK IoStatusBlock,
                                                    PVOID FileInformation, ULONG Length,
                                                    FILE_INFORMATION_CLASS FileInformationClass);

extern "C" {

// Module lookup. "kernel32.dll" and "ntdll.dll" (letter case ignored, the ".dll" suffix
// optional) give non-null pseudo handles; any other name, or NULL, gives NULL with
// ERROR_MOD_NOT_FOUND. ntdll can be made absent in tests (platform/testing.h).
HV_PLATFORM_API HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);

// Function lookup by name in a module handle from GetModuleHandleW: ntdll serves
// "NtQueryInformationFile", kernel32 the functions declared in this header. Anything
// else gives NULL with ERROR_PROC_NOT_FOUND (ERROR_INVALID_HANDLE for a bad module).
HV_PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);

// Page allocation: MEM_COMMIT (optionally with MEM_RESERVE) and PAGE_READWRITE only, at
// an address of the platform's choosing (lpAddress must be NULL). Gives zeroed,
// page-aligned memory of at least dwSize bytes, or NULL with ERROR_INVALID_PARAMETER
// (other flags, size 0) or ERROR_NOT_ENOUGH_MEMORY.
HV_PLATFORM_API LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType,
                                           DWORD flProtect);

// Frees a whole allocation of VirtualAlloc: dwFreeType MEM_RELEASE with dwSize 0 and the
// address VirtualAlloc gave. Anything else is refused with ERROR_INVALID_PARAMETER.
HV_PLATFORM_API BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

// Opens a file, a folder (with FILE_FLAG_BACKUP_SEMANTICS) or a stream path. Access 0
// opens for queries only (NtQueryInformationFile); GENERIC_READ/GENERIC_WRITE are
// accepted. All five dispositions are served; CREATE_NEW onto an existing target fails
// with ERROR_FILE_EXISTS, and a disposition that may create never follows a symbolic
// link in the last component (ERROR_CANT_RESOLVE_FILENAME). A missing file gives
// ERROR_FILE_NOT_FOUND, a missing folder on the way ERROR_PATH_NOT_FOUND, a missing
// stream of an existing file ERROR_FILE_NOT_FOUND. Share modes, security attributes and
// the template are accepted and ignored. Returns INVALID_HANDLE_VALUE on failure.
HV_PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess,
                                          DWORD dwShareMode,
                                          LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                          HANDLE hTemplateFile);

// Closes a handle of CreateFileW. Module pseudo handles close as a no-op success; any
// other value fails with ERROR_INVALID_HANDLE.
HV_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE hObject);

// The calling thread's last error, as left by the last failing platform function.
HV_PLATFORM_API DWORD WINAPI GetLastError(void);
HV_PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode);

// The attributes of a file or folder (FILE_ATTRIBUTE_*: the DOS attributes kept with
// the file, the directory bit from the file type, NORMAL when nothing else is set). For
// a stream path: the file's attributes when the stream exists, else
// INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND.
HV_PLATFORM_API DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);

// Deletes a file (with its named streams) or, for a stream path, that stream alone. A
// symbolic link is deleted itself, not its target. A folder is refused with
// ERROR_ACCESS_DENIED (as Windows does).
HV_PLATFORM_API BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);

// Moves a file with its streams, or a stream to another stream (of the same file by
// renaming it, of another file by copying and removing it). With
// MOVEFILE_REPLACE_EXISTING an existing target is replaced (a folder in the way gives
// ERROR_ACCESS_DENIED), else the move fails with ERROR_ALREADY_EXISTS.
// MOVEFILE_COPY_ALLOWED lets a regular file move across file systems (copied with its
// streams, attributes, times and, as far as allowed, security, then deleted); without it
// that gives ERROR_NOT_SAME_DEVICE. A stream cannot become a file or a file a stream
// (ERROR_INVALID_PARAMETER). A move onto itself succeeds and changes nothing.
HV_PLATFORM_API BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                        DWORD dwFlags);

// MoveFileExW with flags MOVEFILE_COPY_ALLOWED and no replacing: an existing target
// fails with ERROR_ALREADY_EXISTS.
HV_PLATFORM_API BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);

// Copies a file's data, its user.* extended attributes (DOS attributes, creation time,
// xattr streams), its depot streams, permission bits and times to another file, or a
// stream's data to another stream. An existing target fails with ERROR_FILE_EXISTS when
// bFailIfExists is TRUE, and is replaced otherwise. A file copy is built under a
// temporary name in the target's folder and renamed into place: a failed copy leaves no
// partial target, and an existing target stays whole. A stream copied onto itself is
// left as it is; a file copied onto itself (under any name of it) fails with
// ERROR_SHARING_VIOLATION, as on Windows, and is left as it is.
HV_PLATFORM_API BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                      BOOL bFailIfExists);

}  // extern "C"
