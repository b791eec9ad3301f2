// Hooks for tests of code that sits on the platform layer. Not for production paths.
#pragma once

#include "platform/win32.h"

namespace hv::platform {

// Makes ntdll present (the default) or absent: while absent, GetModuleHandleW("ntdll.dll")
// gives NULL with ERROR_MOD_NOT_FOUND, so a test can see how its caller copes. Process-wide.
HV_PLATFORM_API void SetNtdllAvailable(bool available);

// Unmaps the released mappings VirtualAlloc keeps for the next allocations of their size, so
// that the next VirtualAlloc maps afresh (and a test that makes mmap fail sees it fail).
// Process-wide.
HV_PLATFORM_API void DropSpareMapping();

}  // namespace hv::platform
