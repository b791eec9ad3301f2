// Registers the kernel's own interfaces on a new kernel's root, through the root's
// RegisterInterface like any module's. Called by Kernel::Create before any fault can be
// armed, so these registrations are never failed or counted by fault injection.

#include "kernel/builtin_interfaces.h"

#include "host/abi/abi.h"
#include "kernel/kernel_state.h"

namespace hv::kernel {

tERROR RegisterBuiltins(hOBJECT root) {
  tERROR (*const registrars[])(hOBJECT) = {
      RegisterStringInterface,   RegisterHashInterface,     RegisterLockInterface,
      RegisterDataListInterface, RegisterNativeIoInterface, RegisterNativeFolderInterface,
  };
  for (auto reg : registrars) {
    tERROR e = reg(root);
    if (HV_FAILED(e)) return e;
  }
  return errOK;
}

}  // namespace hv::kernel
