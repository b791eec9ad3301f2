// hvq count [--refresh] [--size]: the number of objects in the store, and with --size what
// their files take on the disk (the size hvq prune --max-total keeps the store within).
#include <sys/stat.h>

#include "cli/commands/commands.h"
#include "cli/format.h"
#include "storage/object_file_name.h"

namespace hvq {

void RunCount(Session& s, const CountArgs& args, Reporter& r) {
  tDWORD count = 0;
  tERROR e = s.storage().GetCount(&count, cCOUNT_TOTAL | (args.refresh ? cCOUNT_REFRESH : 0));
  s.FlushTrace();
  if (HV_FAILED(e)) {
    r.Fail("count the store", s.folder(), DescribeCode(e), e);
    return;
  }
  if (!args.size) {
    PrintLine(r.json() ? "{\"count\":" + std::to_string(count) + "}" : std::to_string(count));
    return;
  }
  std::vector<uint64_t> ids;
  if (tERROR l = s.ListIds(&ids); HV_FAILED(l)) {
    r.Fail("count the store", s.folder(), DescribeCode(l), l);
    return;
  }
  uint64_t bytes = 0;
  for (uint64_t id : ids) {
    struct stat st {};
    if (::stat((s.folder() + "/" + hv::ObjectFileName(id)).c_str(), &st) == 0)
      bytes += static_cast<uint64_t>(st.st_size);
  }
  PrintLine(r.json() ? "{\"count\":" + std::to_string(count) +
                           ",\"bytes\":" + std::to_string(bytes) + "}"
                     : Plural(count, "object") + ", " + FormatSize(bytes));
}

}  // namespace hvq
