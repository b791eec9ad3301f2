// The checksums a restore could check its content against, over one buffer on one core:
// the SHA-256 that every store records (OpenSSL), XXH3 (libxxhash, with its dispatch to the
// widest vector unit, as hvq calls it) and CRC32C with the processor's own instruction, one
// stream of 8 bytes at a time. The restore's check is the one that keeps up with the disk
// for the least processor time.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#include <xxh_x86dispatch.h>
#endif

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> Data(size_t n) {
  std::vector<unsigned char> v(n);
  uint64_t x = 88172645463325252ull;
  for (unsigned char& c : v) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<unsigned char>(x);
  }
  return v;
}

void BM_Sha256(benchmark::State& state) {
  const std::vector<unsigned char> data = Data(static_cast<size_t>(state.range(0)));
  unsigned char digest[32];
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Xxh3(benchmark::State& state) {
  const std::vector<unsigned char> data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_64bits(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32c(const unsigned char* p, size_t n) {
  uint64_t crc = 0xffffffffu;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    crc = _mm_crc32_u64(crc, v);
  }
  for (; n > 0; ++p, --n) crc = _mm_crc32_u8(static_cast<uint32_t>(crc), *p);
  return static_cast<uint32_t>(crc) ^ 0xffffffffu;
}

void BM_Crc32c(benchmark::State& state) {
  const std::vector<unsigned char> data = Data(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc32c(data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(16 << 20);
#endif

BENCHMARK(BM_Sha256)->Arg(16 << 20);
BENCHMARK(BM_Xxh3)->Arg(16 << 20);

}  // namespace
