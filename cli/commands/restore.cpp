// hvq restore SELECTION [--to PATH] [--overwrite]: recreates each stored object at the name
// it was stored under, or at PATH (a file, or a folder to restore into: one identifier under
// its own file name, a selection of several under its original folders unless --flat). An existing
// file is replaced only with --overwrite, and such a restore is reported once the replacement is
// durable. An object whose container cannot be trusted (ObjectDoubts) goes only to a --to the user
// gives. A failure is reported and the next identifier is taken; the objects stay stored.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "cli/commands/commands.h"
#include "cli/content_hash.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/object_file.h"
#include "cli/stream_check.h"
#include "container/value_names.h"
#include "kernel/text.h"
#include "platform/file.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"

namespace hvq {
namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A stored name a restore may go to as it stands: absolute, with no "." or ".." component,
// so bytes read from a container cannot lead the restore anywhere but where the file was.
bool IsPlainAbsolute(const std::string& name) {
  if (name.empty() || name.front() != '/' || name.back() == '/') return false;
  size_t pos = 1;
  while (pos <= name.size()) {
    size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = end + 1;
  }
  return true;
}

// For a restore by root: the first link on the way to target's folder that the restore does
// not follow (one that someone other than root could have made or could change), described;
// empty when there is none. For the message only: the restore itself decided as it walked.
std::string UnfollowedLink(const std::string& target) {
  if (::geteuid() != 0) return std::string();
  const std::string folder = hv::platform::FolderOf(target);
  struct stat dir {};
  if (::lstat("/", &dir) != 0) return std::string();
  for (size_t pos = 1; pos <= folder.size(); ++pos) {
    size_t end = folder.find('/', pos);
    if (end == std::string::npos) end = folder.size();
    const std::string part = folder.substr(0, end);
    struct stat st {};
    if (end == pos || ::lstat(part.c_str(), &st) != 0) return std::string();
    if (S_ISLNK(st.st_mode)) {
      const std::string head = "a folder on the way is a symbolic link that root does not follow: ";
      if (st.st_uid != 0) return head + part + " belongs to uid " + std::to_string(st.st_uid);
      if (dir.st_uid != 0)
        return head + part + " is in a folder of uid " + std::to_string(dir.st_uid);
      if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.st_mode & S_ISVTX) == 0)
        return head + part + " is in a folder that others can write";
      if (::stat(part.c_str(), &st) != 0) return std::string();  // followed, as the restore did
    }
    dir = st;
    pos = end;
  }
  return std::string();
}

// Why the restore of o to target failed with e, in words that name the cause.
std::string Cause(tERROR e, const std::string& target, const StoredObject& o) {
  if (Interrupted()) return "interrupted";
  if (std::find(o.malformed.begin(), o.malformed.end(), hv::cNP_HV_FILE_SECURITY) !=
      o.malformed.end()) {
    return "the recorded security descriptor is malformed";
  }
  if (e == ERR_ACCESS_DENIED || e == ERR_ALREADY_EXISTS) {
    // What is in the way is named: neither is replaced, with or without --overwrite.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return target + " is a directory";
      if (S_ISLNK(st.st_mode)) return target + " is a symbolic link";
    }
  }
  switch (e) {
    case ERR_ALREADY_EXISTS: return target + " already exists (use --overwrite to replace it)";
    case ERR_OBJECT_NOT_FOUND:
      if (!IsFolder(hv::platform::FolderOf(target)))
        return "no such folder: " + hv::platform::FolderOf(target);
      return DescribeCode(e);
    case ERR_ACCESS_DENIED:
      if (std::string link = UnfollowedLink(target); !link.empty()) return link;
      return "permission denied: " + target;
    default: return DescribeCode(e);
  }
}

// Makes the folders of name (an absolute stored name) that are missing under base, one by
// one; a component that is anything but a folder (a symbolic link among them) stops it.
// 0, or an errno value with *cause in words.
int MakeFolders(const std::string& base, const std::string& name, std::string* cause) {
  std::string path = base.back() == '/' ? base.substr(0, base.size() - 1) : base;
  size_t pos = 1;
  for (size_t end; (end = name.find('/', pos)) != std::string::npos; pos = end + 1) {
    path += name.substr(pos - 1, end - pos + 1);
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
      int err = errno;
      *cause = "cannot make the folder " + path + ": " + std::strerror(err);
      return err;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *cause = path + (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)
                           ? " is a symbolic link, which a restore does not follow"
                           : " is not a folder");
      return ENOTDIR;
    }
  }
  return 0;
}

// Makes the missing folders of target's folder (--parents). The nearest folder that exists
// must be no symbolic link itself, and is reached by the platform's walk, which follows no
// link that someone other than root could have made; each missing folder is then made in the one
// before it and opened from it without following a link (a link put in its place fails the
// restore). Each takes the owner (when root restores) and the mode of that nearest existing folder.
// 0, or an errno value with *cause in words.
int MakeParents(const std::string& target, std::string* cause) {
  const std::string folder = hv::platform::FolderOf(target);
  if (folder.empty() || folder.front() != '/') {
    *cause = "--parents needs an absolute path: " + target;
    return EINVAL;
  }
  std::vector<std::string> missing;  // components below the nearest existing folder, last first
  std::string existing = folder;
  int fd = -1;
  for (;;) {
    struct stat st {};
    if (!missing.empty() && ::lstat(existing.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The folders to be made would go where the link leads.
      *cause = existing + " is a symbolic link, which --parents does not follow";
      return ELOOP;
    }
    DWORD e = hv::platform::OpenFolder(existing, &fd);
    if (e == ERROR_SUCCESS) break;
    if (e != ERROR_PATH_NOT_FOUND || existing == "/") {
      *cause = "cannot reach the folder " + existing + ": " + DescribeNativeError(e);
      return e == ERROR_CANT_RESOLVE_FILENAME ? ELOOP : EACCES;
    }
    std::string above, name;
    hv::platform::SplitFolder(existing, &above, &name);
    missing.push_back(name);
    existing = above.empty() ? "/" : above;
  }
  struct stat ancestor {};
  if (::fstat(fd, &ancestor) != 0) {
    int err = errno;
    ::close(fd);
    *cause = "cannot look at the folder " + existing + ": " + std::strerror(err);
    return err;
  }
  std::string path = existing == "/" ? "" : existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    path += "/" + *it;
    const bool made = ::mkdirat(fd, it->c_str(), 0700) == 0;
    int err = made || errno == EEXIST ? 0 : errno;
    int next =
        err == 0 ? ::openat(fd, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (err == 0 && next < 0) err = errno;
    ::close(fd);
    fd = next;
    if (err != 0) {
      *cause = "cannot make the folder " + path + ": " +
               (err == ELOOP || err == ENOTDIR ? "a symbolic link or a file is in its place"
                                               : std::strerror(err));
      if (fd >= 0) ::close(fd);
      return err;
    }
    if (made) {
      if (::geteuid() == 0 && ::fchown(fd, ancestor.st_uid, ancestor.st_gid) != 0) err = errno;
      if (err == 0 && ::fchmod(fd, ancestor.st_mode & 07777) != 0) err = errno;
      if (err != 0) {
        ::close(fd);
        *cause = "cannot give the folder " + path + " the owner and mode of " + existing + ": " +
                 std::strerror(err);
        return err;
      }
    }
  }
  ::close(fd);
  return 0;
}

// Of the objects a filter selected, the newest of each original name (Newest), in the
// order of the selection; a choice among several is told.
std::vector<uint64_t> NewestOfEachName(const std::vector<StoredObject>& objects, Reporter& r) {
  std::map<std::string, std::vector<const StoredObject*>> by_name;
  for (const StoredObject& o : objects) by_name[o.name].push_back(&o);
  std::set<uint64_t> chosen;
  for (const auto& [name, versions] : by_name) {
    const StoredObject& newest = *versions[Newest(versions)];
    chosen.insert(newest.id);
    if (versions.size() > 1) {
      r.Info(name + ": " + std::to_string(versions.size()) +
             " stored versions, restoring the newest, " + FormatId(newest.id) + " (stored " +
             (newest.stored ? FormatFiletime(*newest.stored, false) : std::string("-")) +
             "); --all-versions restores each");
    }
  }
  std::vector<uint64_t> ids;
  for (const StoredObject& o : objects)
    if (chosen.count(o.id) != 0) ids.push_back(o.id);
  return ids;
}

}  // namespace

void RunRestore(Session& s, const RestoreArgs& args, Reporter& r) {
  // One identifier restores as before; any other selection to --to DIR keeps each object's
  // original folders under DIR (--flat: its file name only).
  const bool one = args.select.ids.size() == 1 && args.select.ids_from.empty();
  bool into_folder = !args.to.empty() && (IsFolder(args.to) || args.to.back() == '/');
  if (!args.to.empty() && !into_folder && !one) {
    r.Fail("restore", args.to, "is not a folder, and several objects cannot go to one file",
           ERR_INVALID_PARAMETER);
    return;
  }
  const bool keep_folders = into_folder && !one && !args.flat;
  std::vector<StoredObject> selected;
  std::vector<uint64_t> ids = Select(s, args.select, args.filter, "restore", r, &selected);
  if (args.filter.Any() && !args.all_versions) ids = NewestOfEachName(selected, r);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (Interrupted()) {
      r.Note("interrupted; " + Plural(ids.size() - i, "object") + " not restored");
      r.MarkFailed();
      return;
    }
    const uint64_t id = ids[i];
    StoredObject o;
    if (!ReadObject(s, id, "restore", r, &o)) continue;

    std::string target;
    if (args.to.empty()) {
      // A container that lies about its identifier or its format may lie about its name.
      std::vector<std::string> doubts = ObjectDoubts(s.folder(), id, o);
      if (!doubts.empty()) {
        r.Fail("restore", FormatId(id),
               doubts.front() + ", so its stored name is not trusted either (give --to)",
               ERR_BAD_PROPERTY_VALUE);
        continue;
      }
      if (!IsPlainAbsolute(o.name)) {
        r.Fail("restore", FormatId(id), "its stored name is not a plain absolute path (give --to)",
               ERR_BAD_PROPERTY_VALUE);
        continue;
      }
      target = o.name;
    } else if (keep_folders) {
      if (!IsPlainAbsolute(o.name)) {
        r.Fail("restore", FormatId(id),
               "its stored name is not a plain absolute path, so it has no folders to keep "
               "(give --flat)",
               ERR_BAD_PROPERTY_VALUE);
        continue;
      }
      target = (args.to.back() == '/' ? args.to.substr(0, args.to.size() - 1) : args.to) + o.name;
      std::string cause;
      if (int err = MakeFolders(args.to, o.name, &cause); err != 0) {
        r.Fail("restore", FormatId(id), cause, CodeFromErrno(err));
        continue;
      }
    } else if (into_folder) {
      std::string base = BaseName(o.name);
      if (base.empty() || base == "." || base == "..") {
        r.Fail("restore", FormatId(id), "its stored name has no file name (give --to FILE)",
               ERR_BAD_PROPERTY_VALUE);
        continue;
      }
      target = args.to.back() == '/' ? args.to + base : args.to + "/" + base;
    } else {
      target = args.to;
    }

    if (args.parents) {
      std::string cause;
      if (int err = MakeParents(target, &cause); err != 0) {
        r.Fail("restore", FormatId(id), cause, CodeFromErrno(err));
        continue;
      }
    }

    AuditEvent event = ObjectEvent("restore", id, &o);
    if (target != o.name) {
      std::error_code ec;
      std::filesystem::path absolute = std::filesystem::absolute(target, ec);
      event.target = ec ? target : absolute.lexically_normal().string();
    }
    auto failed = [&](tERROR code, const std::string& cause) {
      event.result = code;
      event.cause = cause;
      s.Audit(event, r);
      s.SyncAudit(r);
      r.Fail("restore", FormatId(id), cause, code);
    };

    // The content is checked as it is written: a mismatch found at its last piece refuses
    // that write, which fails the copy before the file is kept (a new file is removed, a
    // replaced one stays as it was).
    const std::string damaged =
        "the stored content is damaged (its " + std::string(o.xxh3 ? "checksum" : "SHA-256") +
        " differs from the one recorded at the store); " +
        std::string(args.overwrite && Exists(target) ? SafeText(target) + " is left as it was"
                                                     : "no file is left") +
        ". 'hvq verify " + FormatId(id) + "' checks the object, 'hvq export --force-damaged " +
        FormatId(id) + " -o FILE' writes its stored bytes anyway";
    if (o.values_intact == false) {
      failed(ERR_CORRUPTED, std::string(kValuesDamaged) + "; nothing is restored. 'hvq verify " +
                                FormatId(id) + "' checks the object, 'hvq export --force-damaged " +
                                FormatId(id) + " -o FILE' writes its stored bytes anyway");
      continue;
    }
    std::optional<WriteCheckTap> check;
    if (o.sha256 && o.size == 0 && *o.sha256 != Sha256Of(nullptr, 0)) {
      failed(ERR_CORRUPTED, damaged);
      continue;
    }
    if (o.xxh3 && o.size != 0) {
      check.emplace(*o.xxh3, o.size);
    } else if (o.sha256 && o.size != 0) {
      check.emplace(*o.sha256, o.size);
    }

    std::u16string wide = hv::kernel::Widen(target);
    tERROR e;
    bool busy = false;  // another process was writing the object
    {
      ProgressBar bar(STDERR_FILENO, "restoring " + target, o.size,
                      ProgressBar::Enabled(STDERR_FILENO, o.size));
      s.SetProgress(&bar);
      std::optional<hv::kernel::ScopedContentTap> tapped;
      if (check) tapped.emplace(&*check);
      e = s.RetryWhileHeld(
          id, false,
          [&] { return s.storage().RestoreObject(id, wide.c_str(), args.overwrite ? 1 : 0); },
          &busy);
      s.SetProgress(nullptr);
      bar.Finish();
    }
    s.FlushTrace();
    if (check && check->Done() && !check->Matches()) {
      failed(ERR_CORRUPTED, damaged);
      continue;
    }
    if (HV_FAILED(e)) {
      failed(e, busy ? std::string(kBusy) : Cause(e, target, o));
      continue;
    }
    if (check && !check->Done()) {
      // Not seen whole as it was written: it cannot be told whole.
      failed(ERR_FAILED, "the restored content could not be checked against its checksum; " +
                             SafeText(target) + " is restored, check it");
      continue;
    }
    if (args.overwrite) {
      // The new file is in place and durable; the folder entry that names it is made durable
      // before the restore is reported, or a power failure could bring the old file back.
      std::string folder, name;
      hv::platform::SplitFolder(target, &folder, &name);
      if (DWORD f = hv::platform::SyncFolder(folder); f != ERROR_SUCCESS) {
        const std::string cause = DescribeNativeError(f);
        failed(ERR_FAILED, "restored to " + target +
                               ", but the replacement could not be flushed to the disk" +
                               (cause.empty() ? "" : " (" + cause + ")") +
                               ": the old file may come back after a power failure");
        continue;
      }
    }
    // The module writes every stream it can and reports none it could not: a stream that
    // did not arrive fails the restore, the content stays.
    std::vector<StreamNotRestored> lost = CheckRestoredStreams(o, target);
    for (const StreamNotRestored& l : lost) {
      r.Fail("restore", FormatId(id),
             "restored to " + target + ", but not its stream " + l.name + " (" +
                 std::to_string(l.size) + " bytes): " + l.cause,
             ERR_FAILED);
    }
    if (!lost.empty()) {
      event.result = ERR_FAILED;
      event.cause =
          "restored to " + target + ", but not " + std::to_string(lost.size()) + " of its streams";
      s.Audit(event, r);
      s.SyncAudit(r);
      continue;
    }
    s.Audit(event, r);
    s.SyncAudit(r);
    PrintResult(r, "restored", id, target);
    std::fflush(stdout);
  }
}

}  // namespace hvq
