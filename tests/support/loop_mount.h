// A file system of its own for a test: an image file of a given type (ext4, xfs, btrfs),
// attached to a loop device and mounted, or a tmpfs mounted without one. It needs root and
// the type's mkfs; Open says why it cannot be had otherwise, and the test is skipped.
#pragma once

#include <cstdint>
#include <string>

namespace hv::testing {

// Runs a command line quietly; its output when it fails.
bool Shell(const std::string& command, std::string* output);

class LoopMount {
 public:
  explicit LoopMount(std::string type = "ext4", uint64_t bytes = uint64_t{256} << 20)
      : type_(std::move(type)), bytes_(bytes) {}
  ~LoopMount() { Close(); }
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  // Makes the file system in folder (the image and the mount point go there) and mounts it;
  // "" or why it cannot.
  std::string Open(const std::string& folder);
  // Unmounts and mounts again, as after a reboot.
  bool Remount(std::string* why);
  // Makes everything on the file system durable.
  bool Sync();
  // Unmounts and detaches the loop device.
  void Close();

  const std::string& point() const { return point_; }
  const std::string& type() const { return type_; }

 private:
  bool Mount();

  std::string type_;
  uint64_t bytes_;
  std::string image_, point_, device_;
  bool mounted_ = false;
};

}  // namespace hv::testing
