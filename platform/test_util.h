// Test helpers: a fresh temporary folder per test, small file utilities, and a child process
// that holds something until it is killed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/stream_store.h"
#include "platform/syscalls.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace hv::platform::test {

// Each test runs in its own new folder under the system's temporary folder, removed
// afterwards; the stream store, system-call table and ntdll are put back.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hv-platform-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ResetSyscalls();
    SetStreamStore(StreamStoreKind::kXattr);
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::u16string WPath(const std::string& name) const { return BytesToUtf16(Path(name)); }

  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
  // Every extended attribute of a file, read with the plain system calls.
  static std::map<std::string, std::string> Xattrs(const std::string& path) {
    std::map<std::string, std::string> out;
    std::string list(65536, '\0');
    ssize_t n = llistxattr(path.c_str(), list.data(), list.size());
    if (n <= 0) return out;
    list.resize(static_cast<size_t>(n));
    for (size_t pos = 0; pos < list.size();) {
      std::string name = list.c_str() + pos;
      pos += name.size() + 1;
      std::string value(65536, '\0');
      ssize_t m = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      value.resize(m < 0 ? 0 : static_cast<size_t>(m));
      out[name] = value;
    }
    return out;
  }

  // Writes a whole stream (or file) through the File API; returns the error code.
  static DWORD PutStream(const std::string& stream_path, const std::string& data,
                         Disposition how = Disposition::kCreateAlways) {
    std::unique_ptr<File> f;
    OpenOptions o;
    o.disposition = how;
    o.access = kAccessReadWrite;
    if (DWORD e = File::Open(std::string_view(stream_path), PathKind::kStreamPath, o, &f)) return e;
    if (DWORD e = f->Write(0, data.data(), data.size())) return e;
    return f->Close();
  }
  // Reads a whole stream (or file) through the File API; empty on failure (see error).
  static std::string GetStream(const std::string& stream_path, DWORD* error = nullptr) {
    std::unique_ptr<File> f;
    OpenOptions o;
    DWORD e = File::Open(std::string_view(stream_path), PathKind::kStreamPath, o, &f);
    std::string data;
    if (e == ERROR_SUCCESS) {
      uint64_t size = 0;
      e = f->GetSize(&size);
      data.resize(size);
      size_t got = 0;
      if (e == ERROR_SUCCESS && size) e = f->Read(0, data.data(), data.size(), &got);
      data.resize(got);
    }
    if (error) *error = e;
    return data;
  }

  std::string dir_;
};

// Runs fn in a child process that has dropped root for an unprivileged uid (65534), and
// gives its exit code; -1 when that cannot be done.
template <typename F>
int RunAsNobody(F&& fn) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child process (made by fork) that holds something, a file open or locked, until it is
// killed (or its parent dies): hold() runs in the child, whose answer the parent waits for.
class HeldByChild {
 public:
  template <typename Hold>
  explicit HeldByChild(Hold hold) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that failed hard
      ::close(fds[0]);
      char ok = hold() ? '1' : '0';
      if (::write(fds[1], &ok, 1) != 1) _exit(2);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char answer = 0;
    held_ = pid_ > 0 && ::read(fds[0], &answer, 1) == 1 && answer == '1';
    ::close(fds[0]);
  }
  ~HeldByChild() { Kill(); }
  HeldByChild(const HeldByChild&) = delete;
  HeldByChild& operator=(const HeldByChild&) = delete;

  // Whether hold() succeeded in the child.
  bool held() const { return held_; }
  // Kills the child, which gives up whatever it held.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace hv::platform::test
