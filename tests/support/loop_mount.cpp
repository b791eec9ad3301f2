/*
 * Builds a scratch file system and manages its mount. Open makes the mount point and, except for
 * tmpfs, an image, a file system on it and a loop device, then calls Mount. Each step records what
 * it made in device_ or mounted_, so Close, also run by the destructor, can undo an Open that
 * stopped halfway.
 */
#include "tests/support/loop_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace hv::testing {

// Error output is merged into output. True means that the command exited with status 0.
bool Shell(const std::string& command, std::string* output) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  output->clear();
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), p)) != 0;) output->append(buf, n);
  return ::pclose(p) == 0;
}

std::string LoopMount::Open(const std::string& folder) {
  if (::geteuid() != 0) return "they need root for loop mounts";
  point_ = folder + "/mnt";
  // An existing mnt is an error too, so each Open needs a folder without one.
  if (::mkdir(point_.c_str(), 0755) != 0) return "cannot make " + point_;
  if (type_ == "tmpfs") {
    if (!Mount()) return "mount of a tmpfs failed: " + std::string(std::strerror(errno));
    return std::string();
  }
  const std::string mkfs = type_ == "ext4"    ? "mkfs.ext4 -F -q -E nodiscard "
                           : type_ == "xfs"   ? "mkfs.xfs -f -q -K "
                           : type_ == "btrfs" ? "mkfs.btrfs -f -q -K "
                                              : std::string();
  if (mkfs.empty()) return "no way to make a " + type_;
  std::string out;
  if (!Shell("command -v mkfs." + type_, &out)) return "mkfs." + type_ + " is not installed";
  image_ = folder + "/image";
  int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Sets the length without writing data, so the image starts sparse.
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes_)) == 0;
  if (fd >= 0) ::close(fd);
  if (!sized) return "cannot make the image " + image_;
  if (!Shell(mkfs + image_, &out)) return "mkfs." + type_ + " failed: " + out;
  if (!Shell("losetup --find --show " + image_, &out)) return "losetup failed: " + out;
  // losetup prints the device's name and a newline, which is cut off here.
  device_ = out.substr(0, out.find('\n'));
  if (!Mount()) return "mount of " + device_ + " failed: " + std::strerror(errno);
  return std::string();
}

bool LoopMount::Remount(std::string* why) {
  // A busy mount is retried every 20 ms, 50 times, so for about a second; other errors end the
  // loop at once.
  for (int tries = 0; ::umount2(point_.c_str(), 0) != 0; ++tries) {
    if (errno != EBUSY || tries == 50) {
      *why = std::string("umount: ") + std::strerror(errno);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mounted_ = false;
  if (!Mount()) {
    *why = std::string("mount: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool LoopMount::Sync() {
  int fd = ::open(point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // syncfs flushes the whole file system that holds the descriptor, not just this folder.
  bool ok = fd >= 0 && ::syncfs(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// Unmounts before detaching, as the mount uses the device. Clearing the state makes a second call
// harmless.
void LoopMount::Close() {
  if (mounted_) ::umount2(point_.c_str(), 0);
  mounted_ = false;
  std::string out;
  if (!device_.empty()) Shell("losetup -d " + device_, &out);
  device_.clear();
}

// A tmpfs gets its size as a mount option; the other types have it from the image. On failure
// errno is left for the callers' messages.
bool LoopMount::Mount() {
  if (type_ == "tmpfs") {
    const std::string size = "size=" + std::to_string(bytes_);
    mounted_ = ::mount("tmpfs", point_.c_str(), "tmpfs", 0, size.c_str()) == 0;
  } else {
    mounted_ = ::mount(device_.c_str(), point_.c_str(), type_.c_str(), 0, nullptr) == 0;
  }
  return mounted_;
}

}  // namespace hv::testing
