// What several commands share: opening a stored object to read it, output lines, and
// work spread over threads.
#include <cstdio>
#include <thread>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/ids.h"
#include "cli/object_file.h"
#include "cli/stored_object.h"

namespace hvq {

void RunOnThreads(unsigned threads, const std::function<void()>& work) {
  std::vector<std::thread> helpers;
  for (unsigned j = 1; j < threads; ++j) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

tERROR RefuseStrayEntry(Session& s, uint64_t id, std::string* cause) {
  ObjectEntry entry = LookAtObjectFile(s.folder(), id);
  if (entry.kind == ObjectEntry::kFile || entry.kind == ObjectEntry::kMissing) return errOK;
  *cause = "the store holds " + DescribeEntry(entry) +
           " under its name, not a stored object ('hvq delete " + FormatId(id) + "' removes it)";
  return ERR_OBJECT_REFUSED;
}

tERROR ReadObjectQuietly(Session& s, uint64_t id, StoredObject* out, bool full,
                         std::string* cause) {
  if (tERROR e = RefuseStrayEntry(s, id, cause); HV_FAILED(e)) return e;
  hOBJECT handle = nullptr;
  tERROR e = s.storage().GetObject(&handle, id, 0, nullptr);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    *cause = e == ERR_OBJECT_NOT_FOUND ? "no stored object has this identifier" : DescribeCode(e);
    return e;
  }
  Container c(s.kernel(), handle);
  e = ReadStoredObject(s.root(), c, id, out, full);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    *cause =
        e == ERR_CORRUPTED ? "the container is damaged" : "it cannot be read: " + DescribeCode(e);
  }
  return e;
}

bool ReadObject(Session& s, uint64_t id, std::string_view verb, Reporter& r, StoredObject* out,
                bool full) {
  std::string cause;
  tERROR e = ReadObjectQuietly(s, id, out, full, &cause);
  if (HV_FAILED(e)) r.Fail(verb, FormatId(id), cause, e);
  return HV_SUCCEEDED(e);
}

}  // namespace hvq
