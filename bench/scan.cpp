// bench_scan FOLDER: the floor for a recount of a store folder. One plain pass over the
// folder: readdir, then an lstat and a getxattr of user.DOSATTRIB per entry, which is the
// information a recount needs (whether the entry is a file, its size, its DOS attributes).
// Prints "files N bytes B attributed A": the regular files, the sum of their sizes and how
// many of them carry the attribute. Exits 1 when the folder cannot be read.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Totals {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t attributed = 0;
};

// Walks folder once; false (with errno set) when it cannot be opened or read.
bool Scan(const std::string& folder, Totals* totals) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::string path = folder + "/";
  const size_t prefix = path.size();
  char value[256];
  for (;;) {
    errno = 0;  // readdir reports an error only through errno
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    path.resize(prefix);
    path += entry->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone or not a file
    ++totals->files;
    totals->bytes += static_cast<uint64_t>(st.st_size);
    if (::getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof(value)) >= 0) ++totals->attributed;
  }
  const int read_error = errno;
  ::closedir(dir);
  errno = read_error;
  return read_error == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  Totals totals;
  if (!Scan(argv[1], &totals)) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  std::printf("files %llu bytes %llu attributed %llu\n",
              static_cast<unsigned long long>(totals.files),
              static_cast<unsigned long long>(totals.bytes),
              static_cast<unsigned long long>(totals.attributed));
  return 0;
}
