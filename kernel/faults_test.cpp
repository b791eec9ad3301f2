// Fault injection: once and persistent faults, counting, non-tERROR operations, sweeps.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "kernel/faults.h"
#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"

namespace hv::kernel {
namespace {

using FaultsTest = hv::testing::KernelTest;

constexpr tPROPID kProp = 0x30400001;

// The count runs from the moment the fault is armed, so with n = 2 the first PropSet passes, the
// second fails and the third passes again.
TEST_F(FaultsTest, OnceFailsOnlyTheNthCall) {
  kernel().InjectFault("PropSet", 2, ERR_STORAGE_FULL);
  const tDWORD v = 1;
  EXPECT_EQ(PropSet(root(), nullptr, kProp, &v, 4), errOK);
  EXPECT_EQ(PropSet(root(), nullptr, kProp, &v, 4), ERR_STORAGE_FULL);
  EXPECT_EQ(PropSet(root(), nullptr, kProp, &v, 4), errOK);
  // The failed call counts too: two that passed and one that failed make 3.
  EXPECT_EQ(kernel().CallCount("PropSet"), 3u);
  EXPECT_EQ(PropSetDword(root(), kProp, 2), errOK) << "typed setters are points of their own";
  EXPECT_EQ(kernel().CallCount("PropSet"), 3u);
  EXPECT_EQ(kernel().CallCount("PropSetDword"), 1u);
}

TEST_F(FaultsTest, PersistentFailsFromTheNthCallOn) {
  // With n = 2 the first allocation passes and calls 2, 3 and 4, the three in the loop, all fail.
  kernel().InjectFault("MemAlloc", 2, ERR_FAILED, FaultMode::kPersistent);
  void* block = nullptr;
  ASSERT_EQ(MemAlloc(root(), &block, 8), errOK);
  for (int i = 0; i < 3; ++i) {
    // A marker that is neither null nor a real block, so a failure path that wrote null to the
    // output would show as well.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(MemAlloc(root(), &other, 8), ERR_FAILED);
    EXPECT_EQ(other, reinterpret_cast<void*>(1)) << "a failed call leaves *out";
  }
  // Only the first allocation is live, so the three failed calls left no block behind.
  EXPECT_EQ(kernel().LiveBlocks(), 1u);
  kernel().ClearFaults();
  // ClearFaults drops the counts along with the armed faults: four calls were made, yet the count
  // reads 0.
  EXPECT_EQ(kernel().CallCount("MemAlloc"), 0u);
  void* again = nullptr;
  EXPECT_EQ(MemAlloc(root(), &again, 8), errOK);
  EXPECT_EQ(kernel().CallCount("MemAlloc"), 1u) << "counting goes on after a clear";
  EXPECT_EQ(MemFree(root(), block), errOK);
  EXPECT_EQ(MemFree(root(), again), errOK);
}

// PropGetDword and ObjGetParent return a value and have no place for an error code, so an injected
// failure shows as 0 or null and the code itself is lost. ObjCreate does return a code and passes
// it on.
TEST_F(FaultsTest, OperationsWithoutAResultCodeGiveZero) {
  ASSERT_EQ(PropSetDword(root(), kProp, 9), errOK);
  kernel().InjectFault("PropGetDword", 1, ERR_FAILED);
  kernel().InjectFault("ObjGetParent", 1, ERR_FAILED);
  kernel().InjectFault("ObjCreate", 1, ERR_NOT_READY);
  EXPECT_EQ(PropGetDword(root(), kProp), 0u);
  // The stored 9 comes back once the fault is used up, which shows that the 0 before came from the
  // fault and not from a missing property.
  EXPECT_EQ(PropGetDword(root(), kProp), 9u);
  hOBJECT str = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(ObjCreate(root(), &str, IID_STRING, 0), ERR_NOT_READY);
  // Unlike MemAlloc, a failed ObjCreate does write its output: the marker 1 is replaced by null.
  EXPECT_EQ(str, nullptr);
  ASSERT_EQ(ObjCreateQuick(root(), &str, IID_STRING, 0), errOK);
  EXPECT_EQ(ObjGetParent(str), nullptr);
  EXPECT_EQ(ObjGetParent(str), root());
  EXPECT_EQ(ObjClose(str), errOK);
}

TEST_F(FaultsTest, RootOperationsAndForeignNamesAreFaultPoints) {
  kernel().InjectFault("RegisterCustomProperty", 1, ERR_FAILED);
  kernel().InjectFault("RegisterInterface", 1, ERR_UNEXPECTED);
  kernel().InjectFault("sys:pwrite", 1, 28);  // an errno value, for the platform layer
  kernel().InjectFault("SeekWrite", 1, ERR_ACCESS_DENIED);
  tPROPID id = 0;
  EXPECT_EQ(Root(root())->RegisterCustomProperty(root(), &id, "name", 0x400000), ERR_FAILED);
  EXPECT_EQ(Root(root())->RegisterInterface(root(), 0x7301, 1, 0, 1, 0, nullptr, 0, nullptr, 0,
                                            nullptr, 0, 0, 0),
            ERR_UNEXPECTED);
  // FaultHit is what an operation calls on entry: it counts the call under that name and returns
  // the injected code, or errOK. Calling it directly tests a name without running its operation.
  // The code comes back as it was given, so 28 stays 28.
  EXPECT_EQ(FaultHit("sys:pwrite"), 28);
  EXPECT_EQ(FaultHit("SeekWrite"), ERR_ACCESS_DENIED);
  EXPECT_EQ(FaultHit("SeekWrite"), errOK);
  EXPECT_EQ(kernel().CallCount("SeekWrite"), 2u);
  // Asking for a name that was never used gives 0.
  EXPECT_EQ(kernel().CallCount("never called"), 0u);
}

// The sweep counts calls of any name; the codes fit each call's kind.
TEST_F(FaultsTest, SweepFailsTheKthCallOfAnyName) {
  // Paired by index with codes below, so an entry added here needs one there.
  const std::vector<const char*> calls = {"PropSet",    "sys:pread", "MemAlloc",
                                          "sys:pwrite", "SeekWrite", "sys:fsync"};
  // The sweep takes no code from the caller; it picks one by name. The kernel operations here get
  // ERR_FAILED, while the sys: names get errno values, EIO for the read and ENOSPC for the write
  // and the sync.
  const std::vector<tERROR> codes = {ERR_FAILED, EIO, ERR_FAILED, ENOSPC, ERR_FAILED, ENOSPC};
  for (FaultMode mode : {FaultMode::kOnce, FaultMode::kPersistent}) {
    for (uint64_t k = 1; k <= calls.size(); ++k) {
      SCOPED_TRACE(::testing::Message()
                   << "k=" << k << (mode == FaultMode::kOnce ? " once" : " persistent"));
      kernel().ArmFaultSweep(k, mode);
      for (size_t i = 0; i < calls.size(); ++i) {
        // k counts from 1 and i from 0. With k = 3, once fails only i = 2 (MemAlloc), and
        // persistent fails i = 2 to 5.
        const bool fails = mode == FaultMode::kOnce ? i + 1 == k : i + 1 >= k;
        EXPECT_EQ(FaultHit(calls[i]), fails ? codes[i] : errOK) << calls[i];
      }
      // Calls after the failing one are counted too, so the total is 6 for each k. A caller can
      // thus learn from one run how many values of k there are to try.
      EXPECT_EQ(kernel().FaultSweepCount(), calls.size());
      // In persistent mode later calls fail as well, but the name kept is that of the first one,
      // call k.
      EXPECT_EQ(kernel().FaultSweepFailedCall(), calls[k - 1]);
      kernel().ClearFaults();
      EXPECT_EQ(FaultHit("PropSet"), errOK) << "a clear ends the sweep";
      EXPECT_EQ(kernel().FaultSweepCount(), 0u);
      EXPECT_EQ(kernel().FaultSweepFailedCall(), "");
    }
  }
}

TEST_F(FaultsTest, SweepNeverFailsReleasingCalls) {
  void* block = nullptr;
  hOBJECT str = nullptr;
  // Both are made before the sweep is armed, because a persistent sweep from call 1 would fail
  // their creation.
  ASSERT_EQ(MemAlloc(root(), &block, 8), errOK);
  ASSERT_EQ(ObjCreateQuick(root(), &str, IID_STRING, 0), errOK);
  kernel().ArmFaultSweep(1, FaultMode::kPersistent);
  EXPECT_EQ(MemFree(root(), block), errOK);
  EXPECT_EQ(ObjClose(str), errOK);
  for (const char* op : {"LockLeave", "sys:close", "sys:closedir", "sys:munmap"})
    EXPECT_EQ(FaultHit(op), errOK) << op;
  EXPECT_EQ(kernel().FaultSweepCount(), 0u) << "released calls are no points of the sweep";
  // The releases really ran, and did not merely return errOK.
  EXPECT_EQ(kernel().LiveBlocks(), 0u);
  EXPECT_EQ(kernel().LiveObjects(), 0u);
  // This is the first call the sweep counts, so it fails at k = 1. That proves the sweep was armed
  // while the releasing calls above passed.
  EXPECT_EQ(FaultHit("ObjCreate"), ERR_FAILED);
  EXPECT_EQ(kernel().FaultSweepCount(), 1u);
  kernel().ClearFaults();
}

TEST_F(FaultsTest, SweepAndNamedFaultsWorkSideBySide) {
  kernel().InjectFault("PropSet", 1, ERR_STORAGE_FULL);
  // Both look at the same calls. Call 1 fails by the named fault but still counts as the sweep's
  // first, so the sweep fails call 2.
  kernel().ArmFaultSweep(2, FaultMode::kOnce);
  const tDWORD v = 1;
  EXPECT_EQ(PropSet(root(), nullptr, kProp, &v, 4), ERR_STORAGE_FULL)
      << "the named fault's own code";
  EXPECT_EQ(PropSet(root(), nullptr, kProp, &v, 4), ERR_FAILED) << "the sweep's second call";
  EXPECT_EQ(PropSet(root(), nullptr, kProp, &v, 4), errOK);
  EXPECT_EQ(kernel().CallCount("PropSet"), 3u);
  EXPECT_EQ(kernel().FaultSweepCount(), 3u);
  kernel().ClearFaults();
}

// The failed count tells a refused call from one that ran: only the calls a named fault or
// the sweep failed count, per name, until a clear.
TEST_F(FaultsTest, FailedCountHoldsTheCallsInjectionFailed) {
  kernel().InjectFault("sys:unlink", 2, EIO);
  // The sweep's count runs over all names: unlink, unlink, rename, then unlink as the fourth,
  // which is the first it fails.
  kernel().ArmFaultSweep(4, FaultMode::kPersistent);
  EXPECT_EQ(FaultHit("sys:unlink"), errOK);
  EXPECT_EQ(FaultHit("sys:unlink"), EIO) << "the named fault";
  EXPECT_EQ(FaultHit("sys:rename"), errOK);
  EXPECT_EQ(kernel().FailedCallCount("sys:unlink"), 1u);
  EXPECT_EQ(FaultHit("sys:unlink"), EIO) << "the sweep";
  EXPECT_EQ(FaultHit("sys:unlink"), EIO);
  EXPECT_EQ(FaultHit("sys:close"), errOK) << "never failed by a sweep";
  EXPECT_EQ(kernel().CallCount("sys:unlink"), 4u);
  // One failure from the named fault and two from the sweep; the first of the four calls passed.
  EXPECT_EQ(kernel().FailedCallCount("sys:unlink"), 3u);
  EXPECT_EQ(kernel().FailedCallCount("sys:rename"), 0u);
  EXPECT_EQ(kernel().FailedCallCount("sys:close"), 0u);
  EXPECT_EQ(kernel().FailedCallCount("never called"), 0u);
  kernel().InjectFault("sys:unlink", 1, EIO);
  EXPECT_EQ(kernel().FailedCallCount("sys:unlink"), 0u) << "arming a name starts its counts again";
  // Arming the name again left the sweep in force, so this call still fails.
  EXPECT_EQ(FaultHit("sys:rename"), ENOSPC);
  kernel().ClearFaults();
  // The rename above had just failed, so this zero comes from the clear.
  EXPECT_EQ(kernel().FailedCallCount("sys:rename"), 0u);
}

}  // namespace
}  // namespace hv::kernel
