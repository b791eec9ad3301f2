// hvq prune [--older-than AGE] [--max-total SIZE] [--dry-run]: removes stored objects by age,
// and the oldest ones until the store is within a total size. With no option the
// configuration's [prune] settings apply, so that a daily timer can run it bare. Each removal
// is audited; the store's audit trail itself is never removed.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "platform/file.h"
#include "platform/filetime.h"
#include "storage/object_file_name.h"

namespace hvq {
namespace {

struct Candidate {
  uint64_t id = 0;
  uint64_t stored = 0;  // FILETIME of the store (0: not recorded, so the oldest)
  uint64_t bytes = 0;   // what its file takes on the disk
  StoredObject object;
};

}  // namespace

void RunPrune(Session& s, const PruneArgs& args, Reporter& r) {
  uint64_t cutoff = 0;  // FILETIME before which an object is too old
  if (args.older_than) {
    hv::platform::UnixTime before{static_cast<int64_t>(::time(nullptr)) - *args.older_than, 0};
    hv::platform::UnixToFiletime(before, &cutoff);
  }
  std::vector<uint64_t> ids;
  if (tERROR e = s.ListIds(&ids); HV_FAILED(e)) {
    r.Fail("prune", s.folder(), DescribeCode(e), e);
    return;
  }
  std::vector<Candidate> objects;
  for (uint64_t id : ids) {
    Candidate c;
    c.id = id;
    std::string cause;
    if (HV_FAILED(ReadObjectQuietly(s, id, &c.object, false, &cause))) {
      r.Note("skipping " + FormatId(id) + ": " + cause);  // left for an administrator
      continue;
    }
    if (c.object.stored) c.stored = *c.object.stored;
    struct stat st {};
    if (::stat((s.folder() + "/" + hv::ObjectFileName(id)).c_str(), &st) == 0)
      c.bytes = static_cast<uint64_t>(st.st_size);
    objects.push_back(std::move(c));
  }
  // Oldest first: by age, then the oldest until the rest fits.
  std::stable_sort(objects.begin(), objects.end(), [](const Candidate& a, const Candidate& b) {
    return a.stored != b.stored ? a.stored < b.stored : a.id < b.id;
  });
  uint64_t total = 0;
  for (const Candidate& c : objects) total += c.bytes;
  std::vector<const Candidate*> chosen;
  for (const Candidate& c : objects) {
    const bool too_old = args.older_than && c.stored < cutoff;
    const bool too_much = args.max_total && total > *args.max_total;
    if (!too_old && !too_much) continue;
    chosen.push_back(&c);
    total -= c.bytes;
  }

  uint64_t freed = 0;
  size_t removed = 0;
  std::vector<const Candidate*> done;
  for (const Candidate* c : chosen) {
    const std::string line =
        FormatId(c->id) + "  " + SafeText(c->object.name) + "  (" + FormatSize(c->bytes) + ")";
    if (args.dry_run) {
      PrintLine("would prune " + line);
      freed += c->bytes;
      ++removed;
      continue;
    }
    AuditEvent event = ObjectEvent("prune", c->id, &c->object);
    // An object another run holds is waited for a moment, then left (in use) for a later prune.
    bool held = false;
    tERROR e = s.RetryWhileHeld(
        c->id, true, [&] { return s.storage().DeleteObject(c->id); }, &held);
    s.FlushTrace();
    event.result = e;
    if (HV_FAILED(e)) {
      event.cause = e == ERR_OBJECT_NOT_FOUND ? "no stored object has this identifier"
                    : held                    ? kInUse
                                              : DescribeCode(e);
      s.Audit(event, r);
      r.Fail("prune", FormatId(c->id), event.cause, e);
      continue;
    }
    s.Audit(event, r);
    done.push_back(c);
    freed += c->bytes;
    ++removed;
  }
  if (!done.empty()) {
    // Reported once durable, as delete does: before that a power cut could bring them back.
    if (DWORD f = hv::platform::SyncFolder(s.folder()); f != ERROR_SUCCESS) {
      r.Fail("prune", s.folder(),
             "the removals could not be flushed to the disk: they may come back after a power "
             "failure",
             ERR_FAILED);
    }
  }
  s.SyncAudit(r);
  for (const Candidate* c : done) {
    PrintLine("pruned " + FormatId(c->id) + "  " + SafeText(c->object.name) + "  (" +
              FormatSize(c->bytes) + ")");
  }
  PrintLine(std::string(args.dry_run ? "would prune " : "pruned ") + std::to_string(removed) +
            (removed == 1 ? " object" : " objects") + ", " +
            (args.dry_run ? "freeing " : "freed ") + FormatSize(freed));
}

}  // namespace hvq
