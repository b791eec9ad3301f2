// The module before ModuleEntry has kept a root object. This executable never calls
// ModuleEntry, so the module state is the one a freshly loaded library has.
#include <gtest/gtest.h>

#include "host/module_state.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "host/wide_string.h"
#include "kernel/testing/kernel_test.h"

namespace hv {
namespace {

class FreshStateTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_EQ(RootObject(), nullptr);
    kernel().ClearFaults();
    kernel().TakeTrace();
  }
};

TEST_F(FreshStateTest, TraceWritesNothingWithoutARootObject) {
  EXPECT_EQ(Trace(root(), kTraceFailure, "cannot register NTFS stream subplugin"), ERR_UNEXPECTED);
  EXPECT_EQ(Trace(nullptr, kTraceInfo, "%u", 1u), ERR_UNEXPECTED);
  EXPECT_TRUE(kernel().TakeTrace().empty());
  EXPECT_EQ(kernel().CallCount("ResolveImport"), 0u) << "nothing asks a host it does not know";
  EXPECT_EQ(TraceVRoutine(), nullptr);
  EXPECT_EQ(NormalizeNameRoutine(), nullptr);
  EXPECT_EQ(VirtualObjectNameProp(), 0u);
}

TEST_F(FreshStateTest, StringBuffersAreNotReadyWithoutARootObject) {
  const size_t blocks = kernel().LiveBlocks();
  WideString s{};
  EXPECT_EQ(s.Reserve(5), ERR_NOT_READY);
  EXPECT_EQ(s.m_pData, nullptr);
  EXPECT_EQ(s.m_nCapacity, 0u);
  EXPECT_EQ(kernel().LiveBlocks(), blocks);

  // Free has no heap to give a block back to: it leaves the buffer as it is.
  char16_t units[4] = {u'a', 0, 0, 0};
  WideString foreign{units, 1, 3};
  foreign.Free();
  EXPECT_EQ(foreign.m_pData, units);
  EXPECT_EQ(foreign.m_nLength, 1u);

  StringObjRef ref(true, nullptr);
  EXPECT_EQ(ref.Create(), ERR_NOT_READY);
  EXPECT_EQ(ref.m_hObj, nullptr);
}

}  // namespace
}  // namespace hv
