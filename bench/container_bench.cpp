// The container's data path over a tmpfs file, so that the file system adds as little as it
// can: SeekWrite and SeekRead of 1 MiB and 64 MiB, handed over whole or in the 4 KiB pieces
// the container writes in, next to plain pwrite and pread of the same transfers, and GetNamedProp
// of the last of 64 values (a lookup in the name index over the whole record list).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/bench_kernel.h"
#include "container/posio_sp.h"
#include "storage/open_object.h"
#include "storage/scramble_key.h"

namespace hv::bench {
namespace {

constexpr tDWORD kPiece = 4096;

// A finished container on path, set up as the storage sets up its object files: its key,
// XOR mode, and the open and access modes of a new object (writable) or of one read back.
hOBJECT OpenContainer(const std::string& path, bool fresh) {
  hOBJECT c = nullptr;
  Check(ObjCreate(Root(), &c, IID_POSIO_SP, PID_HV), "ObjCreate PosIO_SP");
  Check(PropSetStr(c, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW), "PROP_FULL_NAME");
  Check(PropSetDword(c, PROP_OPEN_MODE, StoredObjectOpenMode(fresh ? 0 : 1, 1)), "PROP_OPEN_MODE");
  Check(PropSetDword(c, PROP_ACCESS_MODE, StoredObjectAccessMode(1)), "PROP_ACCESS_MODE");
  Check(PropSet(c, nullptr, PROP_SCRAMBLE_KEY, kScrambleKey, kScrambleKeyLength),
        "PROP_SCRAMBLE_KEY");
  Check(PropSetDword(c, PROP_SCRAMBLE_MODE, SCRAMBLE_XOR), "PROP_SCRAMBLE_MODE");
  Check(ObjCreateDone(c), "ObjCreateDone PosIO_SP");
  return c;
}

const PosIoSpTable& M(hOBJECT c) { return *ObjTable<PosIoSpTable>(c); }

// Writes buffer at data position 0 in calls of chunk bytes (0: one call).
void WriteAll(hOBJECT c, const AlignedBuffer& buffer, tDWORD chunk) {
  const tDWORD size = static_cast<tDWORD>(buffer.size());
  if (chunk == 0) chunk = size;
  for (tDWORD off = 0; off < size; off += chunk) {
    tDWORD n = size - off < chunk ? size - off : chunk;
    tDWORD written = 0;
    Check(M(c).SeekWrite(c, &written, off, buffer.data() + off, n), "SeekWrite");
    if (written != n) Fail("SeekWrite wrote short", ERR_FAILED);
  }
}

// Arguments: transfer bytes, bytes per call (0: the whole transfer in one call), and the
// caller buffer's offset from a page boundary (16 is where a large malloc block starts).
void TransferArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "per_call", "buf_off"});
  for (int64_t bytes : {int64_t{1} << 20, int64_t{64} << 20})
    for (int64_t per_call : {int64_t{kPiece}, int64_t{0}})
      for (int64_t offset : {0, 16}) b->Args({bytes, per_call, offset});
  b->Unit(benchmark::kMillisecond);
}

void BM_ContainerSeekWrite(benchmark::State& state) {
  const std::string path = TmpfsPath("write-" + std::to_string(state.range(0)) + ".hv");
  std::remove(path.c_str());
  hOBJECT c = OpenContainer(path, true);
  AlignedBuffer buffer(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(2)));
  const tDWORD chunk = static_cast<tDWORD>(state.range(1));
  WriteAll(c, buffer, chunk);  // the file has its full size from here on: rewrites in place
  for (auto _ : state) {
    WriteAll(c, buffer, chunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  Check(ObjClose(c), "ObjClose PosIO_SP");
  std::remove(path.c_str());
}

void BM_ContainerSeekRead(benchmark::State& state) {
  const std::string path = TmpfsPath("read-" + std::to_string(state.range(0)) + ".hv");
  std::remove(path.c_str());
  {
    hOBJECT c = OpenContainer(path, true);
    AlignedBuffer content(static_cast<size_t>(state.range(0)));
    WriteAll(c, content, 0);
    Check(ObjClose(c), "ObjClose PosIO_SP");
  }
  hOBJECT c = OpenContainer(path, false);
  AlignedBuffer buffer(static_cast<size_t>(state.range(0)), static_cast<size_t>(state.range(2)));
  const tDWORD size = static_cast<tDWORD>(buffer.size());
  const tDWORD chunk = state.range(1) == 0 ? size : static_cast<tDWORD>(state.range(1));
  for (auto _ : state) {
    for (tDWORD off = 0; off < size; off += chunk) {
      tDWORD n = size - off < chunk ? size - off : chunk;
      tDWORD count = 0;
      Check(M(c).SeekRead(c, &count, off, buffer.data() + off, n), "SeekRead");
      if (count != n) Fail("SeekRead read short", ERR_FAILED);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  Check(ObjClose(c), "ObjClose PosIO_SP");
  std::remove(path.c_str());
}

// GetNamedProp of the last of 64 values, read back from the file (the records are loaded and
// their names indexed once, at the first lookup; each call then compares the names in memory
// and reads the one record found).
void BM_FindNamedPropLastOf64(benchmark::State& state) {
  const std::string path = TmpfsPath("props.hv");
  std::remove(path.c_str());
  const tDWORD value_size = static_cast<tDWORD>(state.range(0));
  AlignedBuffer value(value_size);
  {
    hOBJECT c = OpenContainer(path, true);
    for (int i = 0; i < 64; ++i) {
      const std::string name = "cNP_BENCH_VALUE_" + std::to_string(i);
      Check(M(c).SetNamedProp(c, nullptr, name.c_str(), value.data(), value_size), "SetNamedProp");
    }
    Check(ObjClose(c), "ObjClose PosIO_SP");
  }
  hOBJECT c = OpenContainer(path, false);
  AlignedBuffer out(value_size);
  for (auto _ : state) {
    tDWORD size = 0;
    Check(M(c).GetNamedProp(c, &size, "cNP_BENCH_VALUE_63", out.data(), value_size),
          "GetNamedProp");
    if (size != value_size) Fail("GetNamedProp size", ERR_FAILED);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  Check(ObjClose(c), "ObjClose PosIO_SP");
  std::remove(path.c_str());
}

// The floor under both: the same transfers as plain pwrite and pread on a tmpfs file.
void BM_PlainPwrite(benchmark::State& state) {
  const std::string path = TmpfsPath("plain-write.bin");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) Fail("open", ERR_FAILED);
  AlignedBuffer buffer(static_cast<size_t>(state.range(0)));
  const size_t size = buffer.size();
  const size_t chunk = state.range(1) == 0 ? size : static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    for (size_t off = 0; off < size; off += chunk) {
      const size_t n = size - off < chunk ? size - off : chunk;
      if (pwrite(fd, buffer.data() + off, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n))
        Fail("pwrite", ERR_FAILED);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  close(fd);
  std::remove(path.c_str());
}

void BM_PlainPread(benchmark::State& state) {
  const std::string path = TmpfsPath("plain-read.bin");
  WritePatternFile(path, static_cast<size_t>(state.range(0)));
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) Fail("open", ERR_FAILED);
  AlignedBuffer buffer(static_cast<size_t>(state.range(0)));
  const size_t size = buffer.size();
  const size_t chunk = state.range(1) == 0 ? size : static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    for (size_t off = 0; off < size; off += chunk) {
      const size_t n = size - off < chunk ? size - off : chunk;
      if (pread(fd, buffer.data() + off, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n))
        Fail("pread", ERR_FAILED);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  close(fd);
  std::remove(path.c_str());
}

void PlainArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes", "per_call"});
  for (int64_t bytes : {int64_t{1} << 20, int64_t{64} << 20})
    for (int64_t per_call : {int64_t{kPiece}, int64_t{0}}) b->Args({bytes, per_call});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PlainPwrite)->Apply(PlainArgs);
BENCHMARK(BM_PlainPread)->Apply(PlainArgs);
BENCHMARK(BM_ContainerSeekWrite)->Apply(TransferArgs);
BENCHMARK(BM_ContainerSeekRead)->Apply(TransferArgs);
BENCHMARK(BM_FindNamedPropLastOf64)
    ->ArgName("value_bytes")
    ->Arg(8)
    ->Arg(256)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hv::bench
