// The scrambler against memcpy of the same buffer: scrambling runs on every byte stored and
// restored, so it should run at memory speed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/container_format.h"
#include "container/posio_sp.h"
#include "container/scramble.h"

namespace {

const uint8_t kKey[8] = {0x5a, 0x52, 0x48, 0x56, 0x13, 0x37, 0xc0, 0xde};

// Buffers from aligned_alloc so that the two sides never sit 16 bytes apart modulo 4096.
struct Buffers {
  explicit Buffers(size_t n)
      : size(n),
        src(static_cast<uint8_t*>(std::aligned_alloc(4096, n))),
        dst(static_cast<uint8_t*>(std::aligned_alloc(4096, n))) {
    std::memset(src, 0xA5, n);
    std::memset(dst, 0, n);
  }
  ~Buffers() {
    std::free(src);
    std::free(dst);
  }
  size_t size;
  uint8_t* src;
  uint8_t* dst;
};

void BM_Memcpy(benchmark::State& state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::memcpy(b.dst, b.src, b.size);
    benchmark::DoNotOptimize(b.dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Scramble(benchmark::State& state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  uint64_t pos = 3;
  for (auto _ : state) {
    hv::container::XorWithKey(kKey, sizeof(kKey), pos, b.dst, b.size);
    benchmark::DoNotOptimize(b.dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The container's own entry, as SeekRead and the piece writes call it: the object's key and
// its header's mode looked at, then the same XOR.
void BM_ScrambleBuffer(benchmark::State& state) {
  Buffers b(static_cast<size_t>(state.range(0)));
  hv::PosIoSpData data{};
  uint8_t key[sizeof(kKey)];
  std::memcpy(key, kKey, sizeof(kKey));
  data.m_pKey = key;
  data.m_nKeyLength = sizeof(kKey);
  data.m_Header.ScrambleMode = hv::SCRAMBLE_XOR;
  for (auto _ : state) {
    if (hv::container::ScrambleBuffer(&data, 3, b.dst, static_cast<tDWORD>(b.size)) != errOK) {
      state.SkipWithError("ScrambleBuffer failed");
      break;
    }
    benchmark::DoNotOptimize(b.dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Scramble)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_ScrambleBuffer)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace
