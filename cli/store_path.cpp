#include "cli/store_path.h"

#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace hvq {
namespace {

const char* Get(const EnvReader& env, const char* name) {
  const char* v = env(name);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The path made absolute against the working folder (lexically; nothing is resolved).
std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    cwd.resize(cwd.size() * 2);
  }
  std::string base(cwd.data());
  if (path.empty() || path == ".") return base;
  return base == "/" ? "/" + path : base + "/" + path;
}

std::string Home(const EnvReader& env) {
  if (const char* home = Get(env, "HOME")) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return std::string();
}

}  // namespace

std::string StoreFolder(const std::string& option, const EnvReader& env, std::string* error) {
  std::string folder;
  if (!option.empty()) {
    folder = option;
  } else if (const char* store = Get(env, "HVQ_STORE")) {
    folder = store;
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
    if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      *error = part + ": " + std::strerror(e);
      return e;
    }
    if (pos == std::string::npos) break;
  }
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = folder + ": not a folder";
    return ENOTDIR;
  }
  return 0;
}

}  // namespace hvq
