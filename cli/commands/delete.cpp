// hvq delete ID...: removes stored objects from the store. A damaged container can be
// deleted too: the store removes its file without reading it.
#include "cli/commands/commands.h"
#include "cli/escape.h"
#include "cli/ids.h"

namespace hvq {

void RunDelete(Session& s, const DeleteArgs& args, Reporter& r) {
  for (const std::string& text : args.ids) {
    uint64_t id = 0;
    if (!s.Resolve(text, "delete", r, &id)) continue;
    // The name, for the line that confirms the deletion, when the container reads.
    std::string name;
    hOBJECT handle = nullptr;
    if (HV_SUCCEEDED(s.storage().GetObject(&handle, id, 0, nullptr))) {
      Container c(s.kernel(), handle);
      StoredObject o;
      if (HV_SUCCEEDED(ReadStoredObject(s.root(), c, id, &o))) name = o.name;
    }
    tERROR e = s.storage().DeleteObject(id);
    s.FlushTrace();
    if (HV_FAILED(e)) {
      r.Fail("delete", FormatId(id),
             e == ERR_OBJECT_NOT_FOUND ? "no stored object has this identifier" : DescribeCode(e),
             e);
      continue;
    }
    PrintLine("deleted " + FormatId(id) + (name.empty() ? "" : "  " + SafeText(name)));
  }
}

}  // namespace hvq
