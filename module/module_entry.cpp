#include "module/module_entry.h"

#include "container/posio_sp.h"
#include "host/import_table.h"
#include "host/module_state.h"
#include "host/trace.h"
#include "platform/win32.h"
#include "restorer/hv_restorer.h"
#include "storage/hv_storage.h"
#include "streams/stream_objptr.h"

namespace hv {

tERROR RegisterStreamSubplugin(hOBJECT root) {
  void* ntdll = reinterpret_cast<void*>(GetModuleHandleW(u"ntdll.dll"));
  if (ntdll == nullptr) return ERR_MODULE_NOT_FOUND;
  SetNtdllBinding(ntdll, nullptr);
  void* query = reinterpret_cast<void*>(
      GetProcAddress(static_cast<HMODULE>(ntdll), "NtQueryInformationFile"));
  if (query == nullptr) return ERR_MODULE_NOT_FOUND;
  SetNtdllBinding(ntdll, query);

  tERROR result = RegisterStreamObjPtr(root);
  if (HV_FAILED(result)) {
    Trace(root, kTraceFailure, "cannot register \"ObjPtr\" interface");
    return result;
  }
  tPROPID is_stream = 0;
  tPROPID stream_list = 0;
  Root(root)->RegisterCustomProperty(root, &is_stream, PROP_IS_STREAM_NAME, PROP_IS_STREAM_TYPE);
  Root(root)->RegisterCustomProperty(root, &stream_list, PROP_STREAM_LIST_NAME,
                                     PROP_STREAM_LIST_TYPE);
  SetStreamProps(is_stream, stream_list);
  return errOK;
}

}  // namespace hv

namespace {

// The host's routines of the import table, resolved into words of their own: they become the
// module's only when the whole load succeeds.
void* g_resolving[hv::kImportRows];

// One step of loading: a registration and the line that names it when it fails.
struct LoadStep {
  tERROR (*run)(hOBJECT root);
  const char* failure;
};

tERROR ResolveImports(hOBJECT root) {
  ImportEntry table[hv::kImportRows + 1];
  for (void*& slot : g_resolving) slot = nullptr;
  hv::ImportTableOver(g_resolving, table);
  return Root(root)->ResolveImportTable(root, 0, table, PID_HV);
}

const LoadStep kLoadSteps[] = {
    {ResolveImports, "cannot resolve import table for PID_HV"},
    {hv::RegisterHVStorage, "cannot register \"HV\" interface"},
    {hv::RegisterPosIO_SP, "cannot register \"PosIO_SP\" interface"},
    {hv::RegisterHVRestorer, "cannot register \"HVRestorer\" interface"},
    {hv::RegisterStreamSubplugin, "cannot register NTFS stream subplugin"},
};

}  // namespace

extern "C" tBOOL ModuleEntry(hOBJECT handle, tDWORD reason, tERROR* out_result) noexcept {
  if (reason != REASON_REGISTER) return 1;
  tERROR ignored = errOK;
  tERROR& result = out_result != nullptr ? *out_result : ignored;
  result = errOK;
  if (handle == nullptr) {
    result = ERR_INVALID_PARAMETER;
    return 0;
  }
  // A load that fails (a second entry into the same host meets its interfaces registered
  // already) must not leave the interfaces an earlier entry registered without the routines
  // and ids they call: what that entry bound is put back.
  const hv::ModuleBindings before = hv::CurrentBindings();
  hv::SetRootObject(handle);
  for (const LoadStep& step : kLoadSteps) {
    result = step.run(handle);
    if (HV_FAILED(result)) {
      hv::Trace(handle, hv::kTraceFailure, step.failure);
      hv::RestoreBindings(before);
      return 0;
    }
  }
  hv::SetImportSlots(g_resolving);
  result = errOK;
  return 1;
}
