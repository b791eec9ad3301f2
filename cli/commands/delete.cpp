// hvq delete SELECTION [--dry-run]: removes stored objects from the store. A damaged container can
// be deleted too: the store removes its file without reading it. An entry of the store folder that
// is no file (a symbolic link planted under an object's name) is removed as it is, never what it
// leads to. The deletions are reported once they are durable (the store folder flushed once for all
// of them). An object file that another process holds (a store still writing it, an update, a
// reader) is waited for a moment and then refused as in use; --force removes its file all the
// same (the other process then writes to a file that is gone).
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/escape.h"
#include "cli/ids.h"
#include "cli/object_file.h"
#include "platform/file.h"

namespace hvq {

void RunDelete(Session& s, const DeleteArgs& args, Reporter& r) {
  std::vector<AuditEvent> deleted;
  std::vector<std::string> notes;  // a note after each deleted one's line (empty: none)
  for (uint64_t id : Select(s, args.select, args.filter, "delete", r)) {
    ObjectEntry entry = LookAtObjectFile(s.folder(), id);
    if (entry.kind != ObjectEntry::kFile && entry.kind != ObjectEntry::kMissing) {
      if (int err = args.dry_run ? 0 : RemoveStrayEntry(s.folder(), id); err != 0) {
        r.Fail("delete", FormatId(id),
               "the store holds " + DescribeEntry(entry) + " under its name, which " +
                   (err == EISDIR ? "hvq does not remove" : "cannot be removed: ") +
                   (err == EISDIR ? "" : std::strerror(err)),
               err == EISDIR ? ERR_OBJECT_REFUSED : CodeFromErrno(err));
        continue;
      }
      PrintResult(r, args.dry_run ? "would delete" : "deleted", id,
                  "(" + DescribeEntry(entry) + ")");
      continue;
    }
    // The name, for the line that confirms the deletion, when the container reads at once.
    AuditEvent event = ObjectEvent("delete", id, nullptr);
    hOBJECT handle = nullptr;
    tERROR opened = s.storage().GetObject(&handle, id, 0, nullptr);
    if (HV_SUCCEEDED(opened)) {
      Container c(s.kernel(), handle);
      StoredObject o;
      if (HV_SUCCEEDED(ReadStoredObject(s.root(), c, id, &o)))
        event = ObjectEvent("delete", id, &o);
    }
    if (args.dry_run) {
      if (opened == ERR_OBJECT_NOT_FOUND) {
        r.Fail("delete", FormatId(id), "no stored object has this identifier", opened);
      } else {
        PrintResult(r, "would delete", id, event.name);
      }
      continue;
    }
    bool held = false;
    tERROR e = s.RetryWhileHeld(
        id, true, [&] { return s.storage().DeleteObject(id); }, &held);
    s.FlushTrace();
    std::string note;
    if (HV_FAILED(e) && held && args.force) {
      if (::unlink(s.ObjectPath(id).c_str()) == 0) {
        e = errOK;
        note = "deleted " + FormatId(id) + " while another process held it";
      } else {
        e = CodeFromErrno(errno);
        held = false;
      }
    }
    if (HV_FAILED(e)) {
      event.result = e;
      event.cause = e == ERR_OBJECT_NOT_FOUND ? "no stored object has this identifier"
                    : held ? std::string(kInUse) + " (hvq delete --force removes it all the same)"
                           : DescribeCode(e);
      s.Audit(event, r);
      r.Fail("delete", FormatId(id), event.cause, e);
      continue;
    }
    deleted.push_back(std::move(event));
    notes.push_back(note);
  }
  if (deleted.empty()) {
    s.SyncAudit(r);
    return;
  }
  // The deletions are reported once the store folder is flushed: before that a power
  // failure could bring a deleted object back.
  if (DWORD f = hv::platform::SyncFolder(s.folder()); f != ERROR_SUCCESS) {
    const std::string cause = DescribeNativeError(f);
    for (AuditEvent& event : deleted) {
      event.result = ERR_FAILED;
      event.cause = "deleted, but the removal could not be flushed to the disk" +
                    (cause.empty() ? std::string() : " (" + cause + ")") +
                    ": it may come back after a power failure";
      s.Audit(event, r);
      r.Fail("delete", FormatId(*event.id), event.cause, ERR_FAILED);
    }
    s.SyncAudit(r);
    return;
  }
  for (const AuditEvent& event : deleted) s.Audit(event, r);
  s.SyncAudit(r);
  for (size_t i = 0; i < deleted.size(); ++i) {
    PrintResult(r, "deleted", *deleted[i].id, deleted[i].name);
    if (!notes[i].empty()) r.Note(notes[i]);
  }
}

}  // namespace hvq
