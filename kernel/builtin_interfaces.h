// The kernel's own interfaces, registered on the root object when a kernel is made, through
// the same RegisterInterface as any module's. Each lives in its own file of this folder.
#pragma once

#include "host/abi/types.h"

namespace hv::kernel {

tERROR RegisterStringInterface(hOBJECT root);    // string_object.cpp: IID_STRING
tERROR RegisterHashInterface(hOBJECT root);      // hash_object.cpp: IID_HASH, plug-in 58004
tERROR RegisterLockInterface(hOBJECT root);      // lock_object.cpp: IID_LOCK
tERROR RegisterDataListInterface(hOBJECT root);  // data_list.cpp: IID_DATA_LIST
tERROR RegisterNativeIoInterface(hOBJECT root);  // native/native_io.cpp: IID_IO, PID_NATIVE_IO
tERROR RegisterNativeFolderInterface(
    hOBJECT root);  // native/native_folder.cpp: IID_OBJPTR, PID_NATIVE_IO

}  // namespace hv::kernel
