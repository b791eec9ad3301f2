// hvq update ID --reason TEXT: replaces the reason in an object's information record; who
// stored it, where and with what stay as they were recorded, and so does the content's
// SHA-256; the SHA-256 of the named values is recorded again.
#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/ids.h"
#include "cli/info_record.h"

namespace hvq {

void RunUpdate(Session& s, const UpdateArgs& args, Reporter& r) {
  uint64_t id = 0;
  if (!s.Resolve(args.id, "update", r, &id)) return;
  StoredObject o;
  if (!ReadObject(s, id, "update", r, &o)) return;
  // A new checksum of damaged values would hide the damage.
  if (o.values_intact == false) {
    r.Fail("update", FormatId(id),
           std::string(kValuesDamaged) + " ('hvq verify " + FormatId(id) + "' checks the object)",
           ERR_CORRUPTED);
    return;
  }
  InfoFields fields = o.info ? *o.info : CurrentInfo("");
  fields.reason = args.reason;
  InfoRecord record;
  InitInfoRecord(&record);
  if (!WriteInfoFields(fields, &record)) {
    r.Fail("update", FormatId(id), "the information record does not fit", ERR_BUFFER_TOO_SMALL);
    return;
  }
  tERROR e = s.storage().UpdateObjectInfo(id, AsRecord(&record));
  s.FlushTrace();
  AuditEvent event;
  event.action = "update";
  event.id = id;
  event.name = o.name;
  if (o.sha256) event.sha256 = HexSha256(*o.sha256);
  event.reason = args.reason;
  event.result = e;
  if (HV_FAILED(e)) event.cause = DescribeCode(e);
  s.Audit(event, r);
  s.SyncAudit(r);
  if (HV_FAILED(e)) {
    r.Fail("update", FormatId(id), DescribeCode(e), e);
    return;
  }
  // The digest of the named values follows the new record (the content's stays as it is).
  if (o.values_sha256) {
    hOBJECT handle = nullptr;
    e = s.storage().GetObject(&handle, id, 1, nullptr);
    if (HV_SUCCEEDED(e)) {
      Container c(s.kernel(), handle);
      e = WriteValuesSha256(c);
    }
    s.FlushTrace();
    if (HV_FAILED(e)) {
      r.Fail("update", FormatId(id),
             "the reason is updated, but the checksum of its recorded values is not (hvq verify "
             "will report it damaged): " +
                 DescribeCode(e),
             e);
      return;
    }
  }
  PrintLine("updated " + FormatId(id));
}

}  // namespace hvq
