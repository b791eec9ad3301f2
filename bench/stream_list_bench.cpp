// CompactStreamList over a full query buffer: 32 KiB of system stream records (":name:$DATA"
// names, laid out 8-byte aligned as the system lays them out) rewritten in place into the
// enumerator's compact list. Each iteration copies the records into a fresh host block first,
// since the rewrite consumes it; BM_StreamListBlockOnly measures that step alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_kernel.h"
#include "streams/stream_list.h"

namespace hv::bench {
namespace {

// As many records ":sNNNNN:$DATA" as the buffer holds, with running sizes below its size.
std::vector<tBYTE> FullQueryBuffer(tDWORD* out_records) {
  std::vector<tBYTE> block(kStreamQueryBufferSize, 0);
  tDWORD at = 0;
  tDWORD count = 0;
  tDWORD previous = 0;
  for (;;) {
    char name[16];
    std::snprintf(name, sizeof(name), ":s%05u:$DATA", static_cast<unsigned>(count));
    const tDWORD length = static_cast<tDWORD>(2 * std::strlen(name));
    const tDWORD start = RoundUp8(at);
    // Room for this record, padded, keeps the running total below the buffer's size.
    if (start + kStreamRecordHeader + RoundUp8(length) >= kStreamQueryBufferSize) break;
    if (count != 0) {
      const tDWORD next = start - previous;
      std::memcpy(&block[previous], &next, sizeof(next));
    }
    StreamRecord header = {0, length, 1000 + count, 4096};
    std::memcpy(&block[start], &header, sizeof(header));
    for (tDWORD i = 0; name[i] != 0; ++i) {
      block[start + kStreamRecordHeader + 2 * i] = static_cast<tBYTE>(name[i]);
    }
    previous = start;
    at = start + kStreamRecordHeader + length;
    ++count;
  }
  *out_records = count;
  return block;
}

void BM_CompactStreamListFull32K(benchmark::State& state) {
  tDWORD records = 0;
  const std::vector<tBYTE> system = FullQueryBuffer(&records);
  const hOBJECT root = Root();
  tDWORD count = 0;
  for (auto _ : state) {
    void* block = nullptr;
    Check(MemAlloc(root, &block, kStreamQueryBufferSize), "MemAlloc");
    std::memcpy(block, system.data(), kStreamQueryBufferSize);
    tBYTE* list = nullptr;
    tDWORD size = 0;
    CompactStreamList(root, static_cast<tBYTE*>(block), &list, &size, &count);
    benchmark::DoNotOptimize(list);
    if (list != nullptr) MemFree(root, list);
  }
  if (count + 1 < records) Fail("CompactStreamList took fewer records than expected", ERR_FAILED);
  state.counters["records"] = static_cast<double>(records);
  state.counters["taken"] = static_cast<double>(count);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
}

// The same block allocation, copy and free without the compaction, to subtract.
void BM_StreamListBlockOnly(benchmark::State& state) {
  tDWORD records = 0;
  const std::vector<tBYTE> system = FullQueryBuffer(&records);
  const hOBJECT root = Root();
  for (auto _ : state) {
    void* block = nullptr;
    Check(MemAlloc(root, &block, kStreamQueryBufferSize), "MemAlloc");
    std::memcpy(block, system.data(), kStreamQueryBufferSize);
    benchmark::DoNotOptimize(block);
    MemFree(root, block);
  }
}

BENCHMARK(BM_CompactStreamListFull32K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamListBlockOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hv::bench
