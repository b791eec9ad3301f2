// What several commands share: opening a stored object to read it, and output lines.
#include <cstdio>

#include "cli/commands/commands.h"
#include "cli/ids.h"
#include "cli/stored_object.h"

namespace hvq {

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

bool ReadObject(Session& s, uint64_t id, std::string_view verb, Reporter& r, StoredObject* out, bool full) {
  hOBJECT handle = nullptr;
  tERROR e = s.storage().GetObject(&handle, id, 0, nullptr);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    std::string cause = e == ERR_OBJECT_NOT_FOUND ? "no stored object has this identifier" : DescribeCode(e);
    r.Fail(verb, FormatId(id), cause, e);
    return false;
  }
  Container c(s.kernel(), handle);
  e = ReadStoredObject(s.root(), c, id, out, full);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    r.Fail(verb, FormatId(id), e == ERR_CORRUPTED ? "the container is damaged" : "it cannot be read: " + DescribeCode(e),
           e);
    return false;
  }
  return true;
}

}  // namespace hvq
