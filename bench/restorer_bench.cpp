// MakeObjectID of a native file on tmpfs: the digest of its full name, size and first 4 KiB,
// for files of 4 KiB and 1 MiB (the second shows that only the first page is read).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_kernel.h"
#include "restorer/hv_restorer.h"

namespace hv::bench {
namespace {

void BM_MakeObjectID(benchmark::State& state) {
  const std::string path = TmpfsPath("object-" + std::to_string(state.range(0)) + ".bin");
  WritePatternFile(path, static_cast<size_t>(state.range(0)));
  const hOBJECT root = Root();
  hOBJECT restorer = nullptr;
  Check(ObjCreateQuick(root, &restorer, IID_HVRESTORER, PID_HV), "ObjCreateQuick HVRestorer");
  hOBJECT io = nullptr;
  Check(ObjCreate(root, &io, IID_IO, PID_NATIVE_IO), "ObjCreate native IO");
  Check(PropSetStr(io, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW), "PROP_FULL_NAME");
  Check(PropSetDword(io, PROP_OPEN_MODE, OPEN_EXISTING_ONLY), "PROP_OPEN_MODE");
  Check(PropSetDword(io, PROP_ACCESS_MODE, ACCESS_READ), "PROP_ACCESS_MODE");
  Check(ObjCreateDone(io), "ObjCreateDone native IO");
  const HVRestorerTable& m = *ObjTable<HVRestorerTable>(restorer);
  tQWORD id = 0;
  for (auto _ : state) {
    Check(m.MakeObjectID(restorer, io, &id), "MakeObjectID");
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  ObjClose(io);
  ObjClose(restorer);
}

BENCHMARK(BM_MakeObjectID)
    ->ArgName("file_bytes")
    ->Arg(4096)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hv::bench
