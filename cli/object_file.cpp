/*
 * Classifies what sits at an object's path in a folder and reports what is odd about it. The path
 * comes from the numeric id through hv::ObjectFileName, and lstat keeps a symbolic link from being
 * mistaken for the file it points to. The resulting ObjectEntry drives the wording of messages,
 * the removal of stray entries and the hidden check. A separate path opens the file and compares
 * its recorded id and container header with the expected values. No state is kept between calls,
 * so each answer holds only for the moment of the look.
 */
#include "cli/object_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cli/escape.h"
#include "cli/ids.h"
#include "container/container_format.h"
#include "platform/dosattrib.h"
#include "storage/object_file_name.h"

namespace hvq {
namespace {

std::string Join(const std::string& folder, const std::string& name) {
  // The empty test must come first because back() on an empty string is undefined. Both "/a" and
  // "/a/" with "x" give "/a/x".
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

ObjectEntry LookAtEntry(const std::string& folder, const std::string& name) {
  ObjectEntry entry;
  const std::string path = Join(folder, name);
  struct stat st {};
  // Any lstat failure ends here, not just an absent name, so error tells ENOENT from, say, EACCES
  // while kind keeps its default.
  if (::lstat(path.c_str(), &st) != 0) {
    entry.error = errno;
    return entry;
  }
  if (S_ISREG(st.st_mode)) {
    entry.kind = ObjectEntry::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    entry.kind = ObjectEntry::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    entry.kind = ObjectEntry::kLink;
    std::string target(4096, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    // readlink adds no terminator and returns the byte count, so the buffer is cut to it. A
    // failure gives an empty target, and one over 4096 bytes is truncated.
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    entry.link_target = std::move(target);
  } else {
    entry.kind = ObjectEntry::kOther;
  }
  return entry;
}

ObjectEntry LookAtObjectFile(const std::string& folder, uint64_t id) {
  return LookAtEntry(folder, hv::ObjectFileName(id));
}

std::string DescribeEntry(const ObjectEntry& entry) {
  switch (entry.kind) {
    case ObjectEntry::kLink: return "a symbolic link to " + SafeText(entry.link_target);
    case ObjectEntry::kFolder: return "a folder";
    case ObjectEntry::kOther: return "neither a file nor a folder";
    case ObjectEntry::kFile: return "a file";
    case ObjectEntry::kMissing: break;
  }
  return "missing";
}

int RemoveStrayEntry(const std::string& folder, uint64_t id) {
  ObjectEntry entry = LookAtObjectFile(folder, id);
  if (entry.kind == ObjectEntry::kMissing) return entry.error;
  // A regular file is the object itself, not a stray, so it is left alone and ENOENT says there
  // was nothing to remove.
  if (entry.kind == ObjectEntry::kFile) return ENOENT;
  if (entry.kind == ObjectEntry::kFolder) return EISDIR;
  // unlink removes the entry itself (a link, never its target); a folder swapped in since
  // the look is refused by it (EISDIR).
  if (::unlink(Join(folder, hv::ObjectFileName(id)).c_str()) != 0) return errno;
  return 0;
}

namespace {

// ObjectDoubts of the object file at path, reached from dir (AT_FDCWD or a folder's fd).
std::vector<std::string> DoubtsOfFile(int dir, const char* path, uint64_t id,
                                      const StoredObject& o) {
  std::vector<std::string> doubts;
  if (o.recorded_id && *o.recorded_id != id) {
    doubts.push_back("it records the identifier " + FormatId(*o.recorded_id) +
                     ", not the one of its file name");
  }
  // O_NOFOLLOW makes a link at the final name fail, and O_NONBLOCK keeps a FIFO without a writer
  // from hanging the open.
  int fd = ::openat(dir, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // A failed open adds no doubt of its own; an identifier mismatch found above is still returned.
  if (fd < 0) return doubts;
  hv::ContainerHeader header{};
  struct stat st {};
  // The order matters: st is meaningful only once fstat succeeds, and a file shorter than the
  // header gives a short pread, so its fields are not judged.
  bool whole = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               ::pread(fd, &header, sizeof(header), 0) == static_cast<ssize_t>(sizeof(header));
  ::close(fd);
  // A file without the magic opens as an empty container: reading it reports that.
  if (!whole || !hv::HasContainerMagic(header)) return doubts;
  if (header.Version != hv::kContainerVersion) {
    doubts.push_back("its container header has version " + std::to_string(header.Version) +
                     ", which is never written");
  }
  if (header.HeaderSize != hv::kContainerHeaderSize) {
    doubts.push_back("its container header says it is " + std::to_string(header.HeaderSize) +
                     " bytes, a size that is never written");
  }
  return doubts;
}

}  // namespace

std::vector<std::string> ObjectDoubts(const std::string& folder, uint64_t id,
                                      const StoredObject& o) {
  return DoubtsOfFile(AT_FDCWD, Join(folder, hv::ObjectFileName(id)).c_str(), id, o);
}

// The name is resolved against the open descriptor, so renaming the folder meanwhile does not
// redirect the check.
std::vector<std::string> ObjectDoubtsAt(int folder_fd, uint64_t id, const StoredObject& o) {
  return DoubtsOfFile(folder_fd, hv::ObjectFileName(id).c_str(), id, o);
}

bool IsHiddenObjectFile(const std::string& folder, uint64_t id) {
  if (LookAtObjectFile(folder, id).kind != ObjectEntry::kFile) return false;
  const std::string path = folder + "/" + hv::ObjectFileName(id);
  char blob[256];
  ssize_t n = ::lgetxattr(path.c_str(), "user.DOSATTRIB", blob, sizeof(blob));
  // A missing attribute, a file system without support and a value over 256 bytes (ERANGE) all
  // count as not hidden.
  if (n <= 0) return false;
  std::optional<hv::platform::DosInfo> info =
      hv::platform::DecodeDosAttrib(std::string_view(blob, static_cast<size_t>(n)));
  return info && info->attributes && (*info->attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
}

bool IsListedObjectFile(const std::string& folder, uint64_t id) {
  struct stat st {};
  const std::string path = folder + "/" + hv::ObjectFileName(id);
  // Empty files are not listed, and the attribute is read only after the cheaper tests pass.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
         !IsHiddenObjectFile(folder, id);
}

}  // namespace hvq
