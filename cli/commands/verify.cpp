// hvq verify [ID...] [--json]: checks stored objects (all of them without identifiers). For
// each it opens the container, loads its header and named values as a restore would, reads
// the whole content and compares its SHA-256, and that of the named values, with the ones
// recorded at the store. One line per object, in the order given (or of the store), and a
// summary; several objects are checked at a time. An object another process is writing is
// waited for a moment, then reported not checked (busy), never damaged.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/json_out.h"
#include "cli/object_file.h"
#include "storage/object_file_name.h"

namespace hvq {
namespace {

// kBusy: another process was writing it (waited for a moment), so it was not checked.
enum class State { kOk, kDamaged, kUnchecked, kBusy };

struct Verdict {
  uint64_t id = 0;
  State state = State::kDamaged;
  std::string what;  // what is damaged
  tERROR code = errOK;
};

constexpr tDWORD kReadPiece = 1u << 20;

// Checks one object; `advance` gets the bytes of content read as they are read.
Verdict Check(Session& s, uint64_t id, const std::function<void(uint64_t)>& advance) {
  Verdict v;
  v.id = id;
  auto damaged = [&](std::string what, tERROR code) {
    v.what = std::move(what);
    v.code = code;
    return v;
  };
  std::string stray;
  if (tERROR e = RefuseStrayEntry(s, id, &stray); HV_FAILED(e)) return damaged(stray, e);
  hOBJECT handle = nullptr;
  std::string cause;
  bool busy = false;
  tERROR e = OpenToRead(s, id, &handle, &cause, &busy);
  if (HV_FAILED(e)) {
    if (busy) {
      v.state = State::kBusy;
      v.code = e;
      return v;
    }
    if (e == ERR_OBJECT_NOT_FOUND) return damaged("no stored object has this identifier", e);
    return damaged("the container cannot be opened: " + DescribeCode(e), e);
  }
  Container c(s.kernel(), handle);
  StoredObject o;
  e = ReadStoredObject(s.root(), c, id, &o, /*full=*/true);
  if (HV_FAILED(e)) {
    return damaged(e == ERR_CORRUPTED
                       ? "its named values are damaged or lost (no identifier can be read)"
                       : "its header or named values cannot be read: " + DescribeCode(e),
                   e);
  }
  if (!o.malformed.empty()) {
    std::string names;
    for (const std::string& name : o.malformed) names += (names.empty() ? "" : ", ") + name;
    return damaged("values of a wrong size: " + SafeText(names), ERR_BAD_PROPERTY_VALUE);
  }
  if (*o.recorded_id != id)
    return damaged(
        "its recorded identifier " + FormatId(*o.recorded_id) + " differs from its file name",
        ERR_CORRUPTED);
  // A header of a version or size that is never written: the container lies about itself.
  if (std::vector<std::string> doubts = ObjectDoubts(s.folder(), id, o); !doubts.empty())
    return damaged(doubts.front(), ERR_BAD_PROPERTY_VALUE);
  if (o.info_error != errOK)
    return damaged("its information record cannot be read: " + CodeName(o.info_error),
                   o.info_error);
  if (o.values_intact == false) return damaged(kValuesDamaged, ERR_CORRUPTED);

  // The whole content, even without a recorded hash: every byte must be there to read.
  StreamHasher hasher;
  Xxh3Hasher xxh3;  // the checksum a restore checks: an "ok" object restores
  std::vector<char> piece(kReadPiece);
  for (uint64_t pos = 0; pos < o.size;) {
    if (Interrupted()) return damaged("interrupted", ERR_FAILED);
    tDWORD want = static_cast<tDWORD>(std::min<uint64_t>(kReadPiece, o.size - pos));
    tDWORD got = 0;
    e = c.SeekRead(&got, pos, piece.data(), want);
    if (HV_FAILED(e)) return damaged("its content cannot be read: " + DescribeCode(e), e);
    if (got == 0)
      return damaged(
          "its content ends at byte " + std::to_string(pos) + " of " + std::to_string(o.size),
          ERR_READ_FAILED);
    hasher.Add(piece.data(), got);
    if (o.xxh3) xxh3.Add(piece.data(), got);
    pos += got;
    advance(got);
  }
  Sha256 content = hasher.Finish();
  if (!o.sha256) {
    v.state = State::kUnchecked;
    return v;
  }
  if (content != *o.sha256)
    return damaged("its content differs from its recorded SHA-256 (" + HexSha256(content) +
                       " read, " + HexSha256(*o.sha256) + " recorded)",
                   ERR_CORRUPTED);
  if (o.xxh3 && xxh3.Finish() != *o.xxh3)
    return damaged("its content differs from its recorded XXH3, which a restore checks",
                   ERR_CORRUPTED);
  v.state = State::kOk;
  return v;
}

std::string Line(const Verdict& v) {
  switch (v.state) {
    case State::kOk: return FormatId(v.id) + "  ok";
    case State::kUnchecked: return FormatId(v.id) + "  no checksum recorded: structure ok";
    case State::kBusy: return FormatId(v.id) + "  not checked: " + kBusy;
    case State::kDamaged: break;
  }
  return FormatId(v.id) + "  damaged: " + v.what;
}

nlohmann::ordered_json Json(const Verdict& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = FormatId(v.id);
  j["status"] = v.state == State::kOk          ? "ok"
                : v.state == State::kUnchecked ? "no checksum"
                : v.state == State::kBusy      ? "busy"
                                               : "damaged";
  j["damage"] = v.state == State::kDamaged ? nlohmann::ordered_json(v.what) : nullptr;
  return j;
}

// How many objects are checked at a time: a large object is read and hashed on two
// threads of its own already, small ones mostly wait for their opens.
unsigned Jobs(Session& s, size_t objects) {
  if (s.tracing()) return 1;
  const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return static_cast<unsigned>(std::clamp<size_t>(objects, 1, cores));
}

}  // namespace

void RunVerify(Session& s, const VerifyArgs& args, Reporter& r) {
  std::vector<uint64_t> ids = Select(s, args.select, args.filter, "verify", r);

  // The bar counts the bytes of the object files, which the content is most of.
  uint64_t total = 0;
  for (uint64_t id : ids) {
    struct stat st {};
    if (::stat((s.folder() + "/" + hv::ObjectFileName(id)).c_str(), &st) == 0)
      total += static_cast<uint64_t>(st.st_size);
  }
  std::mutex mu;  // the bar, and the lines printed in order
  ProgressBar bar(STDERR_FILENO, "verifying " + std::to_string(ids.size()) + " objects", total,
                  ProgressBar::Enabled(STDERR_FILENO, total) ||
                      (::isatty(STDERR_FILENO) == 1 && ids.size() >= 1000));
  std::vector<Verdict> verdicts(ids.size());
  std::vector<bool> done(ids.size(), false);
  size_t printed = 0;
  auto advance = [&](uint64_t n) {
    std::lock_guard<std::mutex> lock(mu);
    bar.Advance(n);
  };
  std::atomic<size_t> next{0};
  RunOnThreads(Jobs(s, ids.size()), [&] {
    for (size_t k; (k = next.fetch_add(1)) < ids.size();) {
      Verdict v = Check(s, ids[k], advance);
      std::lock_guard<std::mutex> lock(mu);
      verdicts[k] = std::move(v);
      done[k] = true;
      if (args.json) continue;
      if (printed < ids.size() && done[printed]) bar.Clear();
      for (; printed < ids.size() && done[printed]; ++printed) PrintLine(Line(verdicts[printed]));
      std::fflush(stdout);
    }
  });
  bar.Finish();
  s.FlushTrace();

  size_t ok = 0, damaged = 0, unchecked = 0, busy = 0;
  for (const Verdict& v : verdicts) {
    ok += v.state == State::kOk;
    damaged += v.state == State::kDamaged;
    unchecked += v.state == State::kUnchecked;
    busy += v.state == State::kBusy;
  }
  if (damaged != 0 || busy != 0 || Interrupted()) r.MarkFailed();
  if (args.json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    nlohmann::ordered_json objects = nlohmann::ordered_json::array();
    for (const Verdict& v : verdicts) objects.push_back(Json(v));
    j["objects"] = objects;
    j["ok"] = ok;
    j["damaged"] = damaged;
    j["no_checksum"] = unchecked;
    if (busy != 0) j["busy"] = busy;
    PrintLine(DumpJson(j));
    return;
  }
  PrintLine("verified " + Plural(ids.size(), "object") + ": " + std::to_string(ok) + " ok, " +
            std::to_string(damaged) + " damaged, " + std::to_string(unchecked) +
            " without a checksum" + (busy != 0 ? ", " + std::to_string(busy) + " busy" : ""));
}

}  // namespace hvq
