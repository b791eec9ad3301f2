// GetModuleHandleW and GetProcAddress: the two system libraries the module looks into.
#include <atomic>
#include <cstring>

#include "platform/internal/handles.h"
#include "platform/testing.h"
#include "platform/win32.h"

namespace hv::platform {

// Answers module lookups with two fixed pseudo handles and turns such a handle plus an export name
// into a function pointer. Each module has its own exports, so a name asked of the wrong one is
// not found; the function declared here is the one ntdll offers. Failures return null and set the
// last error. An atomic switch hides ntdll from lookup by name, but a handle obtained earlier
// keeps working in GetProcAddress.
NTSTATUS NTAPI QueryInformationFile(HANDLE file, PIO_STATUS_BLOCK iosb, PVOID buffer, ULONG length,
                                    FILE_INFORMATION_CLASS cls);

namespace {

std::atomic<bool> g_ntdll_available{true};

// Whether a UTF-16 module name is `base` or `base`.dll, letter case ignored.
bool IsModule(LPCWSTR name, const char* base) {
  size_t n = std::strlen(base);
  for (size_t i = 0; i < n; ++i) {
    WCHAR c = name[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
    // The terminating zero of a shorter name also differs here, so nothing past its end is read.
    // base must be in lower case, since only name is folded.
    if (c != static_cast<WCHAR>(base[i])) return false;
  }
  if (name[n] == 0) return true;
  const char* dll = ".dll";
  for (size_t i = 0; i < 4; ++i) {
    WCHAR c = name[n + i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
    if (c != static_cast<WCHAR>(dll[i])) return false;
  }
  // Refuses a longer name such as "ntdll.dllx".
  return name[n + 4] == 0;
}

// The pointer loses its real type here; a caller must cast it back before calling.
template <typename F>
FARPROC AsProc(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

struct Export {
  const char* name;
  FARPROC proc;
};

}  // namespace

void SetNtdllAvailable(bool available) { g_ntdll_available.store(available); }

}  // namespace hv::platform

extern "C" {

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  using namespace hv::platform;
  // A null name, which in Win32 means the program itself, ends as not found.
  if (lpModuleName != nullptr) {
    if (IsModule(lpModuleName, "kernel32")) return Kernel32Handle();
    if (IsModule(lpModuleName, "ntdll") && g_ntdll_available.load()) return NtdllHandle();
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  using namespace hv::platform;
  if (hModule != Kernel32Handle() && hModule != NtdllHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Small values are ordinals, which this platform does not serve.
  if (lpProcName == nullptr || reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (hModule == NtdllHandle()) {
    if (std::strcmp(lpProcName, "NtQueryInformationFile") == 0) {
      // The typed pointer makes the compiler check the signature, which a direct cast would not.
      PFN_NtQueryInformationFile f = &QueryInformationFile;
      return reinterpret_cast<FARPROC>(f);
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  static const Export kKernel32[] = {
      {"GetModuleHandleW", AsProc(&GetModuleHandleW)},
      {"GetProcAddress", AsProc(&GetProcAddress)},
      {"VirtualAlloc", AsProc(&VirtualAlloc)},
      {"VirtualFree", AsProc(&VirtualFree)},
      {"CreateFileW", AsProc(&CreateFileW)},
      {"CloseHandle", AsProc(&CloseHandle)},
      {"GetLastError", AsProc(&GetLastError)},
      {"SetLastError", AsProc(&SetLastError)},
      {"GetFileAttributesW", AsProc(&GetFileAttributesW)},
      {"DeleteFileW", AsProc(&DeleteFileW)},
      {"MoveFileExW", AsProc(&MoveFileExW)},
      {"MoveFileW", AsProc(&MoveFileW)},
      {"CopyFileW", AsProc(&CopyFileW)},
  };
  for (const Export& e : kKernel32) {
    if (std::strcmp(lpProcName, e.name) == 0) return e.proc;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

}  // extern "C"
