// hvq export ID [-o FILE [--overwrite]], or SELECTION -o DIR: the stored content, unscrambled, to
// standard output or a file, and nothing else. A file is built beside its target and takes its name
// only when whole (OutputFile): a failed export leaves the target as it was and nothing beside it.
// The content is checked against the SHA-256 recorded at the store as it passes: damaged
// content fails the export (a file is not given its name; to standard output it is said)
// unless --force-damaged asks for its bytes anyway.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/escape.h"
#include "cli/ids.h"
#include "cli/output_file.h"

namespace hvq {
namespace {

constexpr tDWORD kChunk = 1u << 20;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR && !Interrupted()) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes the bytes of the saved stream args.stream of o (open in c), whole, to output ("" or
// "-": standard output).
void ExportStream(Container& c, const StoredObject& o, const std::string& output,
                  const ExportArgs& args, const std::string& what, Reporter& r) {
  unsigned index = 0;
  while (index < o.streams.size() && o.streams[index].name != args.stream) ++index;
  if (index == o.streams.size()) {
    std::string names;
    for (const SavedStream& st : o.streams) names += (names.empty() ? "" : ", ") + st.name;
    r.Fail("export", what,
           "it has no stream " + args.stream +
               (names.empty() ? " (it has none)" : " (it has " + names + ")"),
           ERR_NOT_FOUND);
    return;
  }
  std::string data;
  if (tERROR e = ReadSavedStream(c, index, &data); HV_FAILED(e)) {
    r.Fail("export", what, "its stream " + args.stream + " cannot be read: " + DescribeCode(e), e);
    return;
  }
  std::string failure;
  int err = 0;
  if (output.empty() || output == "-") {
    if (!WriteAll(STDOUT_FILENO, data.data(), data.size())) {
      err = errno;
      failure = std::string("standard output: ") + std::strerror(err);
    }
  } else {
    OutputFile file;
    err = file.Open(output, args.overwrite, &failure);
    if (err == 0) err = file.Write(data.data(), data.size(), &failure);
    if (err == 0) err = file.Commit(&failure);
  }
  if (err != 0) r.Fail("export", what, failure, CodeFromErrno(err));
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Exports object id to output ("" or "-": standard output).
void ExportOne(Session& s, uint64_t id, const std::string& output, const ExportArgs& args,
               Reporter& r) {
  const std::string what = FormatId(id);
  bool to_stdout = output.empty() || output == "-";
  if (to_stdout && ::isatty(STDOUT_FILENO) == 1) {
    r.Fail("export", what, "standard output is a terminal (give -o FILE or redirect it)",
           ERR_INVALID_PARAMETER);
    return;
  }

  std::string cause;
  if (tERROR e = RefuseStrayEntry(s, id, &cause); HV_FAILED(e)) {
    r.Fail("export", what, cause, e);
    return;
  }
  hOBJECT handle = nullptr;
  tERROR e = OpenToRead(s, id, &handle, &cause);
  if (HV_FAILED(e)) {
    r.Fail("export", what, cause, e);
    return;
  }
  Container c(s.kernel(), handle);
  StoredObject o;
  e = ReadStoredObject(s.root(), c, id, &o);
  if (HV_FAILED(e)) {
    r.Fail("export", what, e == ERR_CORRUPTED ? "the container is damaged" : DescribeCode(e), e);
    return;
  }
  if (!args.stream.empty()) return ExportStream(c, o, output, args, what, r);
  const tQWORD size = o.size;
  const std::string pointers = ". 'hvq verify " + what +
                               "' checks the object, 'hvq export --force-damaged " + what +
                               "' writes its stored bytes anyway";
  if (o.values_intact == false && !args.force_damaged) {
    r.Fail("export", what, kValuesDamaged + pointers, ERR_CORRUPTED);
    return;
  }

  OutputFile file;
  std::string failure;
  if (!to_stdout) {
    if (int err = file.Open(output, args.overwrite, &failure); err != 0) {
      r.Fail("export", what, failure, CodeFromErrno(err));
      return;
    }
  }

  std::vector<char> buffer(kChunk);
  tQWORD pos = 0;
  tERROR code = errOK;
  StreamHasher hasher;  // the content is checked as it passes, beside the copy
  {
    ProgressBar bar(STDERR_FILENO, "exporting " + what, size,
                    ProgressBar::Enabled(STDERR_FILENO, size));
    while (pos < size) {
      if (Interrupted()) {
        failure = "interrupted";
        code = ERR_FAILED;
        break;
      }
      tDWORD want = size - pos < kChunk ? static_cast<tDWORD>(size - pos) : kChunk;
      tDWORD got = 0;
      e = c.SeekRead(&got, pos, buffer.data(), want);
      if (HV_FAILED(e) || got == 0) {
        failure = HV_FAILED(e) ? DescribeCode(e) : "the content ends early";
        code = HV_FAILED(e) ? e : ERR_READ_FAILED;
        break;
      }
      if (to_stdout && !WriteAll(STDOUT_FILENO, buffer.data(), got)) {
        int err = errno;
        failure = std::string("standard output: ") + std::strerror(err);
        code = CodeFromErrno(err);
        break;
      }
      if (!to_stdout) {
        if (int err = file.Write(buffer.data(), got, &failure); err != 0) {
          code = CodeFromErrno(err);
          break;
        }
      }
      hasher.Add(buffer.data(), got);
      pos += got;
      bar.Advance(got);
    }
    bar.Finish();
  }
  s.FlushTrace();
  // Bytes that are not what was stored are not given the name of the export.
  const bool damaged = code == errOK && o.sha256 && hasher.Finish() != *o.sha256;
  if (damaged && !args.force_damaged) {
    r.Fail("export", what,
           "the stored content is damaged (its SHA-256 differs from the one recorded at the "
           "store); " +
               std::string(to_stdout ? "what was written to standard output is not the stored file"
                                     : SafeText(output) + " is not written") +
               pointers,
           ERR_CORRUPTED);
    return;
  }
  if (code == errOK && (damaged || o.values_intact == false)) {
    r.Note("warning: " + what + ": " +
           (damaged ? std::string("its stored content is damaged (its SHA-256 differs from the "
                                  "one recorded at the store)")
                    : std::string(kValuesDamaged)) +
           "; written as it is stored, as --force-damaged asks");
  }
  if (!to_stdout && code == errOK && !Interrupted()) {
    if (int err = file.Commit(&failure); err != 0) code = CodeFromErrno(err);
  } else if (code == errOK && Interrupted()) {
    failure = "interrupted";
    code = ERR_FAILED;
  }
  if (code != errOK) r.Fail("export", what, failure, code);
}

}  // namespace

void RunExport(Session& s, const ExportArgs& args, Reporter& r) {
  // One identifier goes to -o or standard output; any other selection into the folder -o
  // names, each object as a file named by its identifier.
  const bool one = args.select.ids.size() == 1 && args.select.ids_from.empty();
  const bool into_folder = !one;
  if (into_folder && (args.output.empty() || args.output == "-" || !IsFolder(args.output))) {
    r.Fail("export", args.output.empty() ? "several objects" : args.output,
           "several objects are exported into a folder: give -o DIR, an existing folder",
           ERR_INVALID_PARAMETER);
    return;
  }
  for (uint64_t id : Select(s, args.select, args.filter, "export", r)) {
    if (Interrupted()) {
      r.Note("interrupted");
      r.MarkFailed();
      return;
    }
    if (!into_folder) {
      ExportOne(s, id, args.output, args, r);
      continue;
    }
    const std::string target = args.output + (args.output.back() == '/' ? "" : "/") + FormatId(id);
    size_t failures = r.failures();
    ExportOne(s, id, target, args, r);
    if (r.failures() == failures) PrintResult(r, "exported", id, target);
  }
}

}  // namespace hvq
