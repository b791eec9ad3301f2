// hvq update SELECTION --reason TEXT [--dry-run]: replaces the reason in the information
// record of each selected object; who stored it, where and with what stay as they were
// recorded, and so does the content's SHA-256. Each object is updated on its own: one that
// fails is reported and the others go on. For an object with the SHA-256 of its named values, the
// record and that digest are written together (not through the storage's UpdateObjectInfo, so no
// info-updated message is sent); an object without it is updated by the storage as before. An
// object another process holds is waited for a moment, then reported in use; two updates never
// write one container at once.
#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/ids.h"
#include "cli/info_record.h"
#include "container/value_names.h"

namespace hvq {
namespace {

// Replaces the information record of an object that records the digest of its values, and
// that digest with it, in one flush of its container: the container takes both or neither,
// so a crash between them cannot leave a record that no longer matches its digest (which
// the storage's UpdateObjectInfo, flushing the record alone, would).
tERROR UpdateWithDigest(Session& s, uint64_t id, InfoRecord* record) {
  hOBJECT root = s.root();
  tDWORD size = 0;
  tERROR e = Root(root)->Serialize(root, AsRecord(record), -1, nullptr, 0, &size, 3);
  if (HV_FAILED(e)) return e;
  std::string bytes(size, '\0');
  e = Root(root)->Serialize(root, AsRecord(record), -1, bytes.data(), size, &size, 3);
  if (HV_FAILED(e)) return e;
  hOBJECT handle = nullptr;
  e = s.storage().GetObject(&handle, id, 1, nullptr);
  if (HV_FAILED(e)) return e;
  Container c(s.kernel(), handle);
  e = c.SetNamedProp(hv::cNP_HV_INFO, bytes.data(), size);
  if (HV_SUCCEEDED(e)) e = WriteValuesSha256(c);  // flushes both
  return e;
}

// Updates one object; false when it was not (reported).
bool UpdateOne(Session& s, uint64_t id, const UpdateArgs& args, Reporter& r) {
  StoredObject o;
  std::string cause;
  bool busy = false;
  if (tERROR e = ReadObjectQuietly(s, id, &o, true, &cause, &busy); HV_FAILED(e)) {
    r.Fail("update", FormatId(id), busy ? std::string(kInUse) : cause, e);
    return false;
  }
  // A new checksum of damaged values would hide the damage.
  if (o.values_intact == false) {
    r.Fail("update", FormatId(id),
           std::string(kValuesDamaged) + " ('hvq verify " + FormatId(id) + "' checks the object)",
           ERR_CORRUPTED);
    return false;
  }
  if (args.dry_run) {
    PrintResult(r, "would update", id, o.name);
    return true;
  }
  InfoFields fields = o.info ? *o.info : CurrentInfo("");
  fields.reason = args.reason;
  InfoRecord record;
  InitInfoRecord(&record);
  if (!WriteInfoFields(fields, &record)) {
    r.Fail("update", FormatId(id), "the information record does not fit", ERR_BUFFER_TOO_SMALL);
    return false;
  }
  bool held = false;
  tERROR e = s.RetryWhileHeld(
      id, true,
      [&] {
        return o.values_sha256 ? UpdateWithDigest(s, id, &record)
                               : s.storage().UpdateObjectInfo(id, AsRecord(&record));
      },
      &held);
  s.FlushTrace();
  AuditEvent event = ObjectEvent("update", id, &o);
  event.reason = args.reason;
  event.result = e;
  if (HV_FAILED(e)) {
    event.cause = e == ERR_OBJECT_NOT_FOUND ? "no stored object has this identifier"
                  : held                    ? kInUse
                                            : DescribeCode(e);
  }
  s.Audit(event, r);
  if (HV_FAILED(e)) {
    r.Fail("update", FormatId(id), event.cause, e);
    return false;
  }
  PrintResult(r, "updated", id, "");
  return true;
}

}  // namespace

void RunUpdate(Session& s, const UpdateArgs& args, Reporter& r) {
  for (uint64_t id : Select(s, args.select, args.filter, "update", r)) UpdateOne(s, id, args, r);
  s.SyncAudit(r);
}

}  // namespace hvq
