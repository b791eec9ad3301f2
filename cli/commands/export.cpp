// hvq export ID [-o FILE [--overwrite]]: the stored content, unscrambled, to standard output
// or a file, and nothing else. A file is built beside its target and takes its name only
// when whole (OutputFile): a failed export leaves the target as it was and nothing beside it.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cli/commands/commands.h"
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

}  // namespace

void RunExport(Session& s, const ExportArgs& args, Reporter& r) {
  uint64_t id = 0;
  if (!s.Resolve(args.id, "export", r, &id)) return;
  const std::string what = FormatId(id);
  bool to_stdout = args.output.empty() || args.output == "-";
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
  tERROR e = s.storage().GetObject(&handle, id, 0, nullptr);
  s.FlushTrace();
  if (HV_FAILED(e)) {
    r.Fail("export", what,
           e == ERR_OBJECT_NOT_FOUND ? "no stored object has this identifier" : DescribeCode(e), e);
    return;
  }
  Container c(s.kernel(), handle);
  StoredObject o;
  e = ReadStoredObject(s.root(), c, id, &o);
  if (HV_FAILED(e)) {
    r.Fail("export", what, e == ERR_CORRUPTED ? "the container is damaged" : DescribeCode(e), e);
    return;
  }
  const tQWORD size = o.size;

  OutputFile file;
  std::string failure;
  if (!to_stdout) {
    if (int err = file.Open(args.output, args.overwrite, &failure); err != 0) {
      r.Fail("export", what, failure, CodeFromErrno(err));
      return;
    }
  }

  std::vector<char> buffer(kChunk);
  tQWORD pos = 0;
  tERROR code = errOK;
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
      pos += got;
      bar.Advance(got);
    }
    bar.Finish();
  }
  s.FlushTrace();
  if (!to_stdout && code == errOK && !Interrupted()) {
    if (int err = file.Commit(&failure); err != 0) code = CodeFromErrno(err);
  } else if (code == errOK && Interrupted()) {
    failure = "interrupted";
    code = ERR_FAILED;
  }
  if (code != errOK) r.Fail("export", what, failure, code);
}

}  // namespace hvq
