/*
 * Decides where the store lives, makes that folder, and tells whether other users could change it.
 * StoreFolder settles the path and gives an empty string on failure, MakeFolders creates what is
 * missing and gives an errno value, and StoreFolderProblem gives a text that is empty when nothing
 * is wrong. Session::Open calls them in that order, and the check needs a folder that already
 * exists.
 */
#include "cli/store_path.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace hvq {
namespace {

// A variable set to an empty string counts as unset, so the next choice in line applies.
const char* Get(const EnvReader& env, const char* name) {
  const char* v = env(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The path made absolute against the working folder (lexically; nothing is resolved).
std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::vector<char> cwd(4096);
  // ERANGE means that the buffer is too short, so it doubles, from 4096 to 8192 and on. Any other
  // error gives an empty string, which StoreFolder takes as failure.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    cwd.resize(cwd.size() * 2);
  }
  std::string base(cwd.data());
  if (path.empty() || path == ".") return base;
  // In "/" the path "s" becomes "/s", not "//s"; in "/a" it becomes "/a/s".
  return base == "/" ? "/" + path : base + "/" + path;
}

std::string Home(const EnvReader& env) {
  if (const char* home = Get(env, "HOME")) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, and then found is null. The text of
  // pw_dir lies in buf, so it is returned as a string of its own.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return std::string();
}

// "/", "/a", "/a/b" for "/a/b".
std::vector<std::string> Prefixes(const std::string& path) {
  std::vector<std::string> out = {"/"};
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    // Skips the empty parts of doubled slashes: "/a//b" gives "/", "/a" and "/a//b".
    if (pos > 1 && path[pos - 1] != '/') out.push_back(path.substr(0, pos));
  }
  if (path.size() > 1 && path.back() != '/') out.push_back(path);
  return out;
}

const char* kOverride = ", or give --insecure-store if you trust who can";

// The problem with one entry on the way to the store (a folder, or a link); empty if none.
std::string EntryProblem(const std::string& path, const struct stat& st, uid_t uid, bool is_store) {
  if (st.st_uid != uid && st.st_uid != 0) {
    return path + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to you or root (make it yours: chown " + std::to_string(uid) + " " + path +
           kOverride + ")";
  }
  // A link stops here with only its owner checked, as its mode bits do not control access.
  if (!S_ISDIR(st.st_mode)) return std::string();
  const bool group = st.st_mode & S_IWGRP, others = st.st_mode & S_IWOTH;
  if (!group && !others) return std::string();
  // In a sticky folder users cannot rename or remove entries of others, so /tmp with mode 1777 may
  // lie on the way. The store itself gets no such pardon, since others could still add files to
  // it.
  if (!is_store && (st.st_mode & S_ISVTX)) return std::string();
  std::string who = group && others ? "its group and others" : group ? "its group" : "others";
  return path + " can be written by " + who + (is_store ? "" : " and has no sticky bit") +
         " (chmod go-w " + path + kOverride + ")";
}

// The problem on one way to the folder, component by component from /; empty if none.
std::string ChainProblem(const std::string& folder, uid_t uid) {
  for (const std::string& part : Prefixes(folder)) {
    struct stat st {};
    // lstat looks at a link itself and not at its target. A missing component is reported as a
    // problem too.
    if (::lstat(part.c_str(), &st) != 0) return part + ": " + std::strerror(errno);
    std::string problem = EntryProblem(part, st, uid, part == folder && S_ISDIR(st.st_mode));
    if (!problem.empty()) return problem;
  }
  return std::string();
}

}  // namespace

std::string StoreFolderProblem(const std::string& folder, uid_t uid) {
  // As written (links on the way, and the folders they sit in), then as resolved (the
  // folders the links lead to).
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // The trailing slashes have to be off by now: for "/a/b/" the last prefix is "/a/b", which would
  // not equal the folder, and the stricter rule for the store would not be applied.
  std::string problem = ChainProblem(trimmed, uid);
  if (!problem.empty()) return problem;
  char* real = ::realpath(trimmed.c_str(), nullptr);
  if (real == nullptr) return trimmed + ": " + std::strerror(errno);
  std::string resolved(real);
  std::free(real);
  // If "/home/u/s" links to "/data/s", the first pass checked the link and the folders it sits in;
  // this one checks "/", "/data" and "/data/s".
  return resolved == trimmed ? std::string() : ChainProblem(resolved, uid);
}

std::string StoreFolder(const std::string& option, const std::string& configured,
                        const EnvReader& env, uid_t uid, std::string* error) {
  std::string folder;
  // The first choice that is set wins: the option, HVQ_STORE, the configuration, the system store
  // for uid 0, XDG_DATA_HOME, then the home folder. A relative XDG_DATA_HOME is passed over, while
  // a relative path from the first three is taken against the working folder.
  if (!option.empty()) {
    folder = option;
  } else if (const char* store = Get(env, "HVQ_STORE")) {
    folder = store;
  } else if (!configured.empty()) {
    folder = configured;
  } else if (uid == 0) {
    folder = kSystemStore;
  } else if (const char* data = Get(env, "XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    folder = std::string(data) + "/hvq/store";
  } else {
    std::string home = Home(env);
    if (home.empty()) {
      *error = "no home folder is known; give the store with --store or $HVQ_STORE";
      return std::string();
    }
    folder = home + "/.local/share/hvq/store";
  }
  std::string absolute = Absolute(folder);
  if (absolute.empty())
    *error = std::string("cannot read the working folder: ") + std::strerror(errno);
  return absolute;
}

int MakeFolders(const std::string& folder, std::string* error) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    *error = folder + ": not a folder";
    return ENOTDIR;
  }
  // Every prefix that ends before a '/', then the folder itself.
  for (size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
    std::string part = pos == std::string::npos ? folder : folder.substr(0, pos);
    // EEXIST is accepted because the part may have been there before, or another run may have just
    // made it. Mode 0700 keeps new folders to their owner.
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      // errno is saved first, since building the message may change it.
      int e = errno;
      *error = part + ": " + std::strerror(e);
      return e;
    }
    if (pos == std::string::npos) break;
  }
  // mkdir gives EEXIST for a plain file as well, so only this look shows that the last part really
  // is a folder.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = folder + ": not a folder";
    return ENOTDIR;
  }
  return 0;
}

}  // namespace hvq
