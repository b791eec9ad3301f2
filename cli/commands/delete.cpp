// hvq delete ID...: removes stored objects from the store. A damaged container can be
// deleted too: the store removes its file without reading it. An entry of the store folder
// that is no file (a symbolic link planted under an object's name) is removed as it is,
// never what it leads to.
#include <errno.h>

#include <cstring>

#include "cli/commands/commands.h"
#include "cli/escape.h"
#include "cli/ids.h"
#include "cli/object_file.h"

namespace hvq {

void RunDelete(Session& s, const DeleteArgs& args, Reporter& r) {
  for (const std::string& text : args.ids) {
    uint64_t id = 0;
    if (!s.Resolve(text, "delete", r, &id)) continue;
    ObjectEntry entry = LookAtObjectFile(s.folder(), id);
    if (entry.kind != ObjectEntry::kFile && entry.kind != ObjectEntry::kMissing) {
      if (int err = RemoveStrayEntry(s.folder(), id); err != 0) {
        r.Fail("delete", FormatId(id),
               "the store holds " + DescribeEntry(entry) + " under its name, which " +
                   (err == EISDIR ? "hvq does not remove" : "cannot be removed: ") +
                   (err == EISDIR ? "" : std::strerror(err)),
               err == EISDIR ? ERR_OBJECT_REFUSED : CodeFromErrno(err));
        continue;
      }
      PrintLine("deleted " + FormatId(id) + "  (" + DescribeEntry(entry) + ")");
      continue;
    }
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
