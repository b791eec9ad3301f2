// hv-load: loads libhv.so into a fresh kernel, then prints the interfaces the module
// registered and the trace lines written while it loaded.
//
//   hv-load [--module PATH]
//
// The module is looked for beside this program unless --module names it.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/program_dir.h"
#include "kernel/kernel.h"

namespace {

// The pid matters for IID_OBJPTR alone, where two interfaces share one iid; an iid not listed
// gives "?" and is still printed with its number.
const char* InterfaceName(tIID iid, tPID pid) {
  switch (iid) {
    case IID_HV: return "HVStorage";
    case IID_POSIO_SP: return "PosIO_SP";
    case IID_HVRESTORER: return "HVRestorer";
    case IID_OBJPTR: return pid == PID_NTFS_STREAM_ENUM ? "StreamObjPtr" : "ObjPtr";
    case IID_IO: return "IO";
    case IID_STRING: return "String";
    case IID_HASH: return "Hash";
    case IID_LOCK: return "Lock";
    case IID_DATA_LIST: return "DataList";
    default: return "?";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string module = hvq::ProgramDir() + "/../libhv.so";
  for (int i = 1; i < argc; ++i) {
    // A --module without a path after it fails the second test and ends in the usage message.
    if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
      module = argv[++i];
    } else {
      std::fprintf(stderr, "usage: hv-load [--module PATH]\n");
      return 2;
    }
  }

  hv::kernel::Options options;
  // The trace is captured below and printed once at the end, so it must not go to standard error
  // as well.
  options.trace_to_stderr = false;
  auto kernel = hv::kernel::Kernel::Create(options);
  if (!kernel) {
    std::fprintf(stderr, "hv-load: cannot create the kernel\n");
    return 1;
  }
  // Counted before the module loads: entries from this index on are reported as the module's,
  // which relies on Interfaces() listing new ones last.
  size_t builtin = kernel->Interfaces().size();
  // Capturing starts before LoadModule, or the lines written while loading would be missed.
  kernel->CaptureTrace(true);

  tERROR entry_result = 0;
  bool entry_ok = false;
  // Two outcomes are kept apart: a negative return means the load failed, while entry_ok and
  // entry_result tell what ModuleEntry answered.
  tERROR loaded = kernel->LoadModule(module, &entry_result, &entry_ok);
  if (loaded < 0) {
    std::fprintf(stderr, "hv-load: cannot load %s (0x%08x)\n", module.c_str(),
                 static_cast<unsigned>(loaded));
    return 1;
  }

  std::printf("module %s: ModuleEntry returned %s, result 0x%08x\n", module.c_str(),
              entry_ok ? "true" : "false", static_cast<unsigned>(entry_result));
  auto interfaces = kernel->Interfaces();
  std::printf("interfaces registered by the module:\n");
  for (size_t i = builtin; i < interfaces.size(); ++i) {
    const auto& f = interfaces[i];
    std::printf(
        "  %-12s iid %-6u pid 0x%08x version %u vendor %u internal %u external %u rows %u data "
        "%u\n",
        InterfaceName(f.iid, f.pid), f.iid, f.pid, f.version, f.vendor, f.internal_count,
        f.external_count, f.row_count, f.data_size);
  }
  std::printf("trace lines of loading:\n");
  for (const auto& line : kernel->TakeTrace()) {
    std::printf("  [%u] %s\n", line.level, line.text.c_str());
  }
  // A module whose entry returned false still gets its full report, but the exit status is 1.
  return entry_ok ? 0 : 1;
}
