// The module loader: a real library through dlopen, and a linked-in entry.

#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"

#ifndef HV_TEST_MODULE_PATH
#error "HV_TEST_MODULE_PATH names the loader's test module"
#endif

namespace hv::kernel {
namespace {

using LoaderTest = hv::testing::KernelTest;

// The count is compared with one taken beforehand because the kernel's built-in interfaces are
// already registered. The new one must be last, as Interfaces() keeps registration order.
TEST_F(LoaderTest, LoadsAModuleAndCallsItsEntryWithTheRoot) {
  size_t before = kernel().Interfaces().size();
  tERROR result = ERR_UNEXPECTED;
  bool ok = false;
  ASSERT_EQ(kernel().LoadModule(HV_TEST_MODULE_PATH, &result, &ok), errOK);
  EXPECT_TRUE(ok);
  EXPECT_EQ(result, errOK);
  auto all = kernel().Interfaces();
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back().iid, 0x7501u);
  EXPECT_EQ(all.back().version, 4u);
  EXPECT_EQ(all.back().vendor, 100u);
  hOBJECT obj = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &obj, 0x7501, 0), errOK);
  EXPECT_EQ(PropGetDword(obj, PROP_OBJECT_TAG), 0x600Du) << "its rows are read from the library";
  EXPECT_EQ(ObjClose(obj), errOK);

  // Its registration fails the second time; the entry's answer comes back as it was.
  ASSERT_EQ(kernel().LoadModule(HV_TEST_MODULE_PATH, &result, &ok), errOK);
  // LoadModule still gives errOK, since it reports only that the entry was found and run. Both
  // loads are kept in the module list, so each dlopen gets its own dlclose.
  EXPECT_FALSE(ok);
  EXPECT_EQ(result, ERR_ALREADY_EXISTS);
}

TEST_F(LoaderTest, MissingLibraryOrEntryIsModuleNotFound) {
  // Values the loader would not produce here: result must stay 1, while ok must be reset to false.
  tERROR result = 1;
  bool ok = true;
  EXPECT_EQ(kernel().LoadModule(tmp() + "/no-such-module.so", &result, &ok), ERR_MODULE_NOT_FOUND);
  EXPECT_FALSE(ok);
  EXPECT_EQ(result, 1) << "the entry was not called";
  // This library does open, so the test reaches the failed dlsym rather than the failed dlopen.
  EXPECT_EQ(kernel().LoadModule("libm.so.6", &result, &ok), ERR_MODULE_NOT_FOUND)
      << "a library without ModuleEntry";
}

// A ModuleEntryFn is a plain function pointer without a context argument, so the entry leaves what
// it received in globals.
hOBJECT g_entry_root;
tDWORD g_entry_reason;

tBOOL LinkedEntry(hOBJECT root, tDWORD reason, tERROR* result) {
  g_entry_root = root;
  g_entry_reason = reason;
  *result = ERR_NOT_SUPPORTED;
  return 0;
}

TEST_F(LoaderTest, LinkedInEntryGetsTheRootAndReason100) {
  // Both start as the opposite of what LinkedEntry answers, so the checks below prove they were
  // written.
  tERROR result = errOK;
  bool ok = true;
  EXPECT_EQ(kernel().CallModuleEntry(&LinkedEntry, &result, &ok), errOK);
  EXPECT_EQ(g_entry_root, root());
  EXPECT_EQ(g_entry_reason, REASON_REGISTER);
  EXPECT_EQ(result, ERR_NOT_SUPPORTED);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace hv::kernel
