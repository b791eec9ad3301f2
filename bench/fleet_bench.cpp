// The fleet's side of bench/fleet: an upload of a file through S3Store's multipart path, as
// hvq push sends a large container (parts of 16 MiB one after another), and the catalogs
// of many hosts for a listing of a fleet. The store is that of the environment
// (HV_S3_ENDPOINT, HV_S3_REGION, HV_S3_ACCESS_KEY, HV_S3_SECRET_KEY, HV_S3_BUCKET), as
// scripts/ceph's DIR/env gives it.
//
//   bench_fleet upload FILE KEY [PART_MIB [THREADS]]   prints the seconds the upload took
//                                            (THREADS parts at a time, default 1)
//   bench_fleet catalogs PREFIX HOSTS OBJECTS
//   bench_fleet read-catalogs PREFIX [THREADS]   reads every host's catalog (THREADS at a
//                                                time, default 1) and prints the seconds and
//                                                the objects read
//   bench_fleet delete KEY
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fleet/catalog.h"
#include "fleet/s3_store.h"

namespace {

using hv::fleet::S3Settings;
using hv::fleet::S3Store;
using hv::fleet::Status;

// An unset variable reads as an empty string, because a std::string must not be built from null.
std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Needs a failed status, since it reads s.error without a test. The 1 it returns serves callers as
// the exit code.
int Fail(const std::string& what, const Status& s) {
  fprintf(stderr, "bench_fleet: %s: %s\n", what.c_str(), s.error->message.c_str());
  return 1;
}

// Splits the file into parts that workers claim from a shared counter, and completes the upload
// once all of them have joined. The printed time covers the start and completion requests as well
// as the parts.
int Upload(S3Store& store, const char* file, const std::string& key, uint64_t part_size,
           int threads) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(file);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto start = std::chrono::steady_clock::now();
  std::string id;
  Status s = store.StartUpload(key, hv::fleet::PutOptions(), &id);
  if (!s.ok()) return Fail("start", s);
  // Rounds up, so 40 MiB in parts of 16 MiB makes 3 parts, the last of 8 MiB.
  const size_t count = static_cast<size_t>((size + part_size - 1) / part_size);
  // Sized before the threads start: each worker fills only the slots it claimed, without a lock,
  // and the list stays in part order whatever order the parts finish in.
  std::vector<hv::fleet::UploadedPart> parts(count);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // The failure flag is tested before a part is claimed, so after an error no worker begins
    // another round, while parts already being sent run to their end.
    for (size_t i; !failed && (i = next++) < count;) {
      uint64_t at = i * part_size, len = std::min(part_size, size - at);
      // Offsets given to the source count from the start of the part, and a read is cut at the
      // part's end. SIZE_MAX reports a read error, 0 the end. pread leaves the descriptor's file
      // position alone, so the threads can share fd.
      hv::fleet::Source body = [fd, at, len](uint64_t off, char* buf, size_t want) -> size_t {
        if (off >= len) return 0;
        ssize_t got = pread(fd, buf, std::min<uint64_t>(want, len - off), at + off);
        return got < 0 ? SIZE_MAX : static_cast<size_t>(got);
      };
      // S3 numbers parts from 1, while the slots count from 0.
      Status st = store.PutPart(key, id, static_cast<int>(i + 1), body, len, &parts[i]);
      if (!st.ok()) {
        Fail("part " + std::to_string(i + 1), st);
        failed = true;
      }
    }
  };
  std::vector<std::thread> pool;
  // The calling thread works too, so 4 threads means 3 started here.
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (failed) return 1;
  s = store.CompleteUpload(key, id, parts);
  if (!s.ok()) return Fail("complete", s);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  printf("%.3f\n", seconds);
  return 0;
}

// Writes one made-up catalog per host and stops at the first that fails. All share a single time
// stamp, taken before the loop.
int Catalogs(S3Store& store, const std::string& prefix, int hosts, int objects) {
  const int64_t now = time(nullptr);
  for (int h = 0; h < hosts; ++h) {
    hv::fleet::Catalog c;
    char host[32];
    snprintf(host, sizeof(host), "host%03d", h);
    c.host = host;
    c.written = now;
    for (int i = 0; i < objects; ++i) {
      hv::fleet::CatalogEntry e;
      char id[17];
      // Host and object index as 8 hex digits each, which with the terminator fill the 17 bytes:
      // host 1, object 255 gives 00000001000000ff.
      snprintf(id, sizeof(id), "%08x%08x", h, i);
      e.id = id;
      // The values vary with the index so that entries differ. Object 20 gets size 4116, a digest
      // of 64 times 'c', folder dept3, reason number 20 and 2 streams, and was stored 20 seconds
      // before now.
      e.fields = {{"id", e.id},
                  {"size", 4096 + i},
                  {"sha256", std::string(64, 'a' + i % 6)},
                  {"stored", hv::fleet::IsoTime(now - i)},
                  {"name", "/srv/share/dept" + std::to_string(i % 17) + "/file" +
                               std::to_string(i) + ".docx"},
                  {"reason", "Trojan.Generic." + std::to_string(i % 50)},
                  {"streams", i % 3}};
      // The key is made from the host and the id, so both must be set before this.
      e.key = hv::fleet::ObjectKey(prefix, c.host, e.id);
      e.etag = std::string(32, 'b');
      e.container_size = 8192 + i;
      e.container_sha256 = std::string(64, 'c');
      e.pushed = now;
      c.objects.push_back(std::move(e));
    }
    Status s = hv::fleet::WriteCatalog(store, prefix, c);
    if (!s.ok()) return Fail("catalog of " + c.host, s);
  }
  return 0;
}

// Lists the hosts once, then lets the workers read the catalogs. The listing counts towards the
// printed time.
int ReadCatalogs(S3Store& store, const std::string& prefix, int threads) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> hosts;
  Status s = hv::fleet::ListHosts(store, prefix, &hosts);
  if (!s.ok()) return Fail("hosts", s);
  std::atomic<size_t> next{0}, objects{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    // Unlike in Upload, a failure does not stop the loop: the remaining hosts are still read and
    // each failing one is reported.
    for (size_t i; (i = next++) < hosts.size();) {
      hv::fleet::Catalog c;
      std::string error;
      Status st = hv::fleet::ReadCatalog(store, prefix, hosts[i], &c, &error);
      // A read can fail in two ways, by its status or by an error text beside a good status. The
      // message comes from whichever applies, as st.error is read only when the status failed.
      if (!st.ok() || !error.empty()) {
        fprintf(stderr, "bench_fleet: catalog of %s: %s\n", hosts[i].c_str(),
                st.ok() ? error.c_str() : st.error->message.c_str());
        failed = true;
      }
      objects += c.objects.size();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  // The count may lack the objects of failed hosts, so no figures are printed after a failure.
  if (failed) return 1;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("%.3f %zu\n", seconds, objects.load());
  return 0;
}

}  // namespace

// Exits with 0 on success, 1 when an operation fails and 2 on wrong usage. The store is opened
// before the mode is looked at, so bad settings are reported ahead of a bad command line.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  S3Settings settings;
  settings.endpoint = Env("HV_S3_ENDPOINT");
  settings.region = Env("HV_S3_REGION");
  settings.bucket = Env("HV_S3_BUCKET");
  settings.credentials = {Env("HV_S3_ACCESS_KEY"), Env("HV_S3_SECRET_KEY"), ""};
  // rfind from position 0 can match only at the very start, so plain HTTP is allowed just for
  // endpoints with this loopback prefix. An endpoint that names localhost instead does not match.
  settings.allow_http = settings.endpoint.rfind("http://127.0.0.1:", 0) == 0;
  std::unique_ptr<S3Store> store;
  Status s = S3Store::Open(settings, &store);
  if (!s.ok()) return Fail("settings", s);
  if (mode == "upload" && argc >= 4 && argc <= 6) {
    // Text that is no number reads as 0, which the minimum below raises to 5 MiB, the least S3
    // takes for any part but the last. The shift turns MiB into bytes.
    uint64_t part_mib = argc >= 5 ? strtoull(argv[4], nullptr, 10) : 16;
    // Zero, negative or non-numeric text becomes 1 thread.
    int threads = argc == 6 ? std::max(1, atoi(argv[5])) : 1;
    return Upload(*store, argv[2], argv[3], std::max<uint64_t>(part_mib, 5) << 20, threads);
  }
  if (mode == "catalogs" && argc == 5) {
    return Catalogs(*store, argv[2], atoi(argv[3]), atoi(argv[4]));
  }
  if (mode == "read-catalogs" && (argc == 3 || argc == 4)) {
    return ReadCatalogs(*store, argv[2], argc == 4 ? std::max(1, atoi(argv[3])) : 1);
  }
  if (mode == "delete" && argc == 3) {
    s = store->Delete(argv[2]);
    return s.ok() ? 0 : Fail("delete", s);
  }
  // Reached by an unknown mode and by a known one with the wrong number of arguments.
  fprintf(
      stderr,
      "usage: bench_fleet upload FILE KEY [PART_MIB [THREADS]] | catalogs PREFIX HOSTS OBJECTS | "
      "read-catalogs PREFIX [THREADS] | delete KEY\n");
  return 2;
}
