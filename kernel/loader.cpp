// The module loader: dlopen a module and call its ModuleEntry with the root object and
// reason 100. Libraries stay loaded until the kernel is destroyed, after every object is
// closed (their code may run until the last close).

#include <dlfcn.h>

#include "kernel/kernel.h"
#include "kernel/kernel_state.h"

namespace hv::kernel {
namespace {

tERROR CallEntry(ModuleEntryFn entry, hOBJECT root, tERROR* entry_result, bool* entry_ok) {
  tERROR result = errOK;
  tBOOL ok = 0;
  try {
    ok = entry(root, REASON_REGISTER, &result);
  } catch (...) {
    ok = 0;
    result = ERR_UNEXPECTED;
  }
  if (entry_result != nullptr) *entry_result = result;
  if (entry_ok != nullptr) *entry_ok = ok != 0;
  return errOK;
}

}  // namespace

tERROR Kernel::LoadModule(const std::string& path, tERROR* entry_result, bool* entry_ok) {
  if (entry_ok != nullptr) *entry_ok = false;
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return ERR_MODULE_NOT_FOUND;
  auto entry = reinterpret_cast<ModuleEntryFn>(::dlsym(lib, "ModuleEntry"));
  if (entry == nullptr) {
    ::dlclose(lib);
    return ERR_MODULE_NOT_FOUND;
  }
  CoreState* core = state_.get();
  {
    std::lock_guard<std::mutex> lock(core->modules_mu);
    core->modules.push_back(lib);
  }
  return CallEntry(entry, root(), entry_result, entry_ok);
}

tERROR Kernel::CallModuleEntry(ModuleEntryFn entry, tERROR* entry_result, bool* entry_ok) {
  if (entry_ok != nullptr) *entry_ok = false;
  if (entry == nullptr) return ERR_INVALID_PARAMETER;
  return CallEntry(entry, root(), entry_result, entry_ok);
}

void UnloadModules(CoreState* core) {
  std::lock_guard<std::mutex> lock(core->modules_mu);
  for (auto it = core->modules.rbegin(); it != core->modules.rend(); ++it) ::dlclose(*it);
  core->modules.clear();
}

}  // namespace hv::kernel
