// hvq export ID [-o FILE]: the stored content, unscrambled, to standard output or a file,
// and nothing else. A file that export made is removed again when the export fails.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/ids.h"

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

  int fd = STDOUT_FILENO;
  bool created = false;
  if (!to_stdout) {
    // A new file is private to its owner: it may hold what was quarantined.
    fd = ::open(args.output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      created = true;
    } else if (errno == EEXIST) {
      fd = ::open(args.output.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      int err = errno;
      r.Fail("export", what, args.output + ": " + std::strerror(err), CodeFromErrno(err));
      return;
    }
  }

  std::vector<char> buffer(kChunk);
  tQWORD pos = 0;
  std::string failure;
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
      if (!WriteAll(fd, buffer.data(), got)) {
        int err = errno;
        failure =
            (to_stdout ? std::string("standard output") : args.output) + ": " + std::strerror(err);
        code = CodeFromErrno(err);
        break;
      }
      pos += got;
      bar.Advance(got);
    }
    bar.Finish();
  }
  s.FlushTrace();
  if (!to_stdout && ::close(fd) != 0 && code == errOK) {
    int err = errno;
    failure = args.output + ": " + std::strerror(err);
    code = CodeFromErrno(err);
  }
  if (code != errOK) {
    if (created) ::unlink(args.output.c_str());
    r.Fail("export", what, failure, code);
  }
}

}  // namespace hvq
