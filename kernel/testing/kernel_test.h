// The shared test fixture: a fresh kernel and a fresh empty temporary folder per test.
//
// SetUp makes the kernel with KernelOptions() (trace captured, the standard-error sink off)
// and the folder (mkdtemp under $TMPDIR, else /tmp). TearDown fails the test when an object
// other than the root or a memory block is still alive, then destroys the kernel and removes
// the folder with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace hv::testing {

class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The options of the test's kernel; override to change them.
  virtual hv::kernel::Options KernelOptions();

  hv::kernel::Kernel& kernel();
  hOBJECT root();
  // The test's temporary folder (no trailing slash).
  const std::string& tmp();
  // The texts of the trace lines written since the last call (they are taken).
  std::vector<std::string> TraceTexts();

  // What TearDown reports about a kernel: empty when no object other than the root and no
  // memory block is alive, else a message with the counts.
  static std::string LeakReport(const hv::kernel::Kernel& kernel);

 private:
  std::unique_ptr<hv::kernel::Kernel> kernel_;
  std::string tmp_;
};

}  // namespace hv::testing
