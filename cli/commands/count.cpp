// hvq count [--refresh]: the number of objects in the store.
#include "cli/commands/commands.h"

namespace hvq {

void RunCount(Session& s, const CountArgs& args, Reporter& r) {
  tDWORD count = 0;
  tERROR e = s.storage().GetCount(&count, cCOUNT_TOTAL | (args.refresh ? cCOUNT_REFRESH : 0));
  s.FlushTrace();
  if (HV_FAILED(e)) {
    r.Fail("count the store", s.folder(), DescribeCode(e), e);
    return;
  }
  PrintLine(r.json() ? "{\"count\":" + std::to_string(count) + "}" : std::to_string(count));
}

}  // namespace hvq
