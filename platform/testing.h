// Hooks for tests of code that sits on the platform layer. Not for production paths.
#pragma once

#include "platform/win32.h"

namespace hv::platform {

// Makes ntdll present (the default) or absent: while absent, GetModuleHandleW("ntdll.dll")
// gives NULL with ERROR_MOD_NOT_FOUND, so a test can see how its caller copes. Process-wide.
HV_PLATFORM_API void SetNtdllAvailable(bool available);

}  // namespace hv::platform
