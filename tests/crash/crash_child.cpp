// The child of the crash loop: stores sources one after another into a store, updates and
// restores some of what it stored, through hvq's session and commands, and logs each store
// and restore once it reported success. It runs until it is killed.
//
//   hv_crash_child STORE SOURCES TARGETS LOG SEED START GENERATION READY_FD
//
// Source i is made from SEED and i (crash_files.h) and stored from SOURCES/src-NNNNNN,
// starting at START, one at a time or three as one durability batch (one shared flush,
// as hvq stores many small files). After a store, every third turn or so updates the information
// record of a stored object picked at random, and every other turn restores one: to a new file
// TARGETS/r-GENERATION-i-ID, or over TARGETS/o-ID with --overwrite. One byte is written to
// READY_FD once the session is open, and one after every store, update and restore, so that
// the parent can time its kills. Exit status: 2 the session cannot be opened, 3 a source
// cannot be made, 4 a store failed other than by finding the object there already (a store
// killed earlier left its file), 5 a restore failed, 6 the log or READY_FD cannot be
// written, 7 an update failed.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/ids.h"
#include "cli/info_record.h"
#include "cli/session.h"
#include "tests/crash/crash_files.h"

namespace {

using hv::crash::LogEntry;

int Run(char** argv) {
  const std::string store = argv[1], sources = argv[2], targets = argv[3], log = argv[4];
  const uint64_t seed = std::strtoull(argv[5], nullptr, 10);
  const uint64_t start = std::strtoull(argv[6], nullptr, 10);
  const uint64_t generation = std::strtoull(argv[7], nullptr, 10);
  const int ready_fd = std::atoi(argv[8]);

  hvq::Reporter reporter;
  hvq::GlobalOptions options;
  options.store = store;
  std::unique_ptr<hvq::Session> session = hvq::Session::Open(options, reporter);
  if (!session) return 2;
  hvq::InfoRecord info;
  hvq::InitInfoRecord(&info);
  if (!hvq::WriteInfoFields(hvq::CurrentInfo("crash loop"), &info)) return 2;

  std::vector<uint64_t> stored;
  for (const LogEntry& e : hv::crash::ReadLog(log))
    if (e.kind == 'S') stored.push_back(e.id);
  std::mt19937_64 rng(seed * 31 + generation);
  if (::write(ready_fd, "r", 1) != 1) return 2;

  for (uint64_t i = start;; ++i) {
    // Every other turn three sources are stored as one durability batch, as hvq stores many
    // small files: logged only once the batch's shared flush is done.
    const uint64_t count = rng() % 2 == 0 ? 1 : 3;
    const uint64_t batch = count > 1 ? session->kernel().BeginDurabilityBatch() : 0;
    std::vector<std::pair<uint64_t, tQWORD>> done;  // (source, identifier)
    for (uint64_t j = i; j < i + count; ++j) {
      const std::string path = hv::crash::SourcePath(sources, j);
      if (!hv::crash::WriteImage(path, hv::crash::MakeSource(seed, j))) {
        std::fprintf(stderr, "cannot make %s\n", path.c_str());
        return 3;
      }
      hOBJECT io = nullptr;
      tDWORD native = 0;
      tERROR e = session->OpenSource(path, &io, &native);
      if (HV_FAILED(e)) {
        std::fprintf(stderr, "cannot open %s: %08x\n", path.c_str(), static_cast<unsigned>(e));
        return 3;
      }
      tQWORD id = 0;
      e = session->storage().StoreObject(io, 0, hvq::AsRecord(&info), nullptr, &id);
      ObjClose(io);
      if (HV_SUCCEEDED(e)) {
        done.emplace_back(j, id);
      } else if (e == ERR_ALREADY_EXISTS) {
        std::fprintf(stderr, "source %" PRIu64 " is there already as %s\n", j,
                     hvq::FormatId(id).c_str());
      } else {
        std::fprintf(stderr, "store of %s failed: %08x\n", path.c_str(), static_cast<unsigned>(e));
        return 4;
      }
    }
    if (count > 1 && HV_FAILED(session->kernel().CommitDurabilityBatch(batch))) {
      std::fprintf(stderr, "the flush of a batch failed\n");
      return 4;
    }
    for (const auto& [source, id] : done) {
      if (!hv::crash::AppendLog(log, LogEntry{'S', id, source, {}})) return 6;
      stored.push_back(id);
    }
    i += count - 1;
    if (::write(ready_fd, "s", 1) != 1) return 6;

    if (!stored.empty() && rng() % 3 == 0) {
      // A new information record for a stored object: its container is rewritten in place
      // and hidden meanwhile, and must come back whole whenever the update is cut short.
      hvq::UpdateArgs update;
      update.select.ids = {hvq::FormatId(stored[rng() % stored.size()])};
      update.reason = std::string(rng() % 3 == 0 ? 40 : 10, 'u');
      hvq::Reporter updated;
      hvq::RunUpdate(*session, update, updated);
      if (updated.failed()) return 7;
      if (::write(ready_fd, "u", 1) != 1) return 6;
    }

    if (stored.empty() || rng() % 2 != 0) continue;
    const uint64_t pick = stored[rng() % stored.size()];
    hvq::RestoreArgs args;
    args.select.ids.push_back(hvq::FormatId(pick));
    args.overwrite = rng() % 2 == 0;
    args.to = targets + (args.overwrite ? "/o-" + hvq::FormatId(pick)
                                        : "/r-" + std::to_string(generation) + "-" +
                                              std::to_string(i) + "-" + hvq::FormatId(pick));
    hvq::Reporter restore;
    hvq::RunRestore(*session, args, restore);
    if (restore.failed()) return 5;
    if (!hv::crash::AppendLog(log, LogEntry{'R', pick, 0, args.to})) return 6;
    if (::write(ready_fd, "r", 1) != 1) return 6;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(
        stderr, "usage: hv_crash_child STORE SOURCES TARGETS LOG SEED START GENERATION READY_FD\n");
    return 2;
  }
  return Run(argv);
}
