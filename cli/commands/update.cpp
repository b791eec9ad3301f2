// hvq update ID --reason TEXT: replaces the reason in an object's information record; who
// stored it, where and with what stay as they were recorded.
#include "cli/commands/commands.h"
#include "cli/ids.h"
#include "cli/info_record.h"

namespace hvq {

void RunUpdate(Session& s, const UpdateArgs& args, Reporter& r) {
  uint64_t id = 0;
  if (!s.Resolve(args.id, "update", r, &id)) return;
  StoredObject o;
  if (!ReadObject(s, id, "update", r, &o)) return;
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
  if (HV_FAILED(e)) {
    r.Fail("update", FormatId(id), DescribeCode(e), e);
    return;
  }
  PrintLine("updated " + FormatId(id));
}

}  // namespace hvq
