/*
 * Sets up and tears down what a kernel test runs in: a kernel that captures its trace, and a
 * private temporary folder. SetUp makes the kernel first and stops if that fails; TearDown checks
 * for leaks while the kernel still exists, destroys it, and then removes the folder.
 */
#include "kernel/testing/kernel_test.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hv::testing {
namespace {

// Removes a folder tree, making folders writable and searchable first where a test left
// them otherwise.
void RemoveTree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::remove_all(path, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  for (auto it = fs::recursive_directory_iterator(
           path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before increment opens the folder, so the walk can enter one that was
    // locked. Links are skipped because chmod would follow them and could change something outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  fs::remove_all(path, ec);
}

}  // namespace

hv::kernel::Options KernelTest::KernelOptions() {
  hv::kernel::Options options;
  options.trace_to_stderr = false;
  return options;
}

void KernelTest::SetUp() {
  kernel_ = hv::kernel::Kernel::Create(KernelOptions());
  ASSERT_NE(kernel_, nullptr) << "another kernel is still alive";
  kernel_->CaptureTrace(true);
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/hv-test-XXXXXX";
  // mkdtemp writes the final name into pattern and returns a pointer to it, so tmp_ takes a copy.
  char* made = ::mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr) << "cannot make a temporary folder from " << pattern;
  tmp_ = made;
}

void KernelTest::TearDown() {
  // TearDown also runs after a failed SetUp, when the kernel or the folder may not exist.
  if (kernel_ != nullptr) {
    std::string leaks = LeakReport(*kernel_);
    if (!leaks.empty()) ADD_FAILURE() << leaks;
    kernel_.reset();
  }
  if (!tmp_.empty()) {
    RemoveTree(tmp_);
    tmp_.clear();
  }
}

std::string KernelTest::LeakReport(const hv::kernel::Kernel& kernel) {
  size_t objects = kernel.LiveObjects();
  size_t blocks = kernel.LiveBlocks();
  if (objects == 0 && blocks == 0) return std::string();
  return "leaked " + std::to_string(objects) + " object(s) besides the root and " +
         std::to_string(blocks) + " memory block(s)";
}

hv::kernel::Kernel& KernelTest::kernel() { return *kernel_; }

hOBJECT KernelTest::root() { return kernel_->root(); }

const std::string& KernelTest::tmp() { return tmp_; }

std::vector<std::string> KernelTest::TraceTexts() {
  std::vector<std::string> texts;
  for (auto& line : kernel_->TakeTrace()) texts.push_back(std::move(line.text));
  return texts;
}

}  // namespace hv::testing
