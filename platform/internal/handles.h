// Internal: the table that turns HANDLE values into open files.
//
// A file handle is a small number (slot and generation) made to look like a pointer, so a
// stale or made-up handle is found out by lookup instead of being dereferenced.
#pragma once

#include <memory>

#include "platform/file.h"
#include "platform/file_state.h"

namespace hv::platform {

// Module pseudo handles of GetModuleHandleW.
inline HMODULE Kernel32Handle() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x10)); }
inline HMODULE NtdllHandle() { return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x20)); }

// A handle that owns its File (CreateFileW); CloseHandle closes it.
HANDLE RegisterOwnedHandle(std::unique_ptr<File> file);
// A handle that only refers to a File's state (File::NativeHandle).
HANDLE RegisterBorrowedHandle(const std::shared_ptr<FileState>& state);
// The state of a live handle, or null.
std::shared_ptr<FileState> LookupHandle(HANDLE handle);
// Takes an owned handle out of the table; null when it is not one.
std::unique_ptr<File> TakeOwnedHandle(HANDLE handle);
// Removes a borrowed handle.
void RemoveBorrowedHandle(HANDLE handle);

}  // namespace hv::platform
