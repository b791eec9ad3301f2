// Win32 error codes from errno, and the per-thread last error.
#pragma once

#include "platform/win32.h"

namespace hv::platform {

// The Win32 error code for an errno value, from one table (errors.cpp). Codes with no
// closer meaning map to ERROR_ACCESS_DENIED (permissions) or ERROR_INVALID_FUNCTION.
// ENOENT maps to ERROR_FILE_NOT_FOUND; code that can tell a missing folder on the way
// (ERROR_PATH_NOT_FOUND) does so itself, see PathErrorFromErrno.
HV_PLATFORM_API DWORD Win32ErrorFromErrno(int err);

// Like Win32ErrorFromErrno, for a call that failed on a path: ENOENT becomes
// ERROR_PATH_NOT_FOUND when the folder that should hold the last component is missing
// (or is not a folder), and ERROR_FILE_NOT_FOUND when only the last component is.
// ENOTDIR becomes ERROR_PATH_NOT_FOUND too.
HV_PLATFORM_API DWORD PathErrorFromErrno(int err, const char* path);

}  // namespace hv::platform
