// Trace and the routines and ids bound on first use, over a real kernel.
#include "host/trace.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "host/module_state.h"
#include "kernel/testing/kernel_test.h"
#include "module/module_entry.h"

namespace hv {
namespace {

using hv::kernel::TraceLine;

// Loads the module through the kernel first, since Trace refuses to write without a root object.
// The trace lines and injected faults left from loading are dropped, so each test sees only its
// own lines.
class ModuleTraceTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    tERROR result = ERR_UNEXPECTED;
    bool ok = false;
    kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
    ASSERT_TRUE(ok);
    kernel().TakeTrace();
    kernel().ClearFaults();
  }
};

TEST_F(ModuleTraceTest, WritesOneLineThroughTheHostWithItsExtensions) {
  // The total is 2^40, which does not fit 32 bits, so the expected text shows that %I64u takes a
  // full 64-bit argument. The result code comes after it, so reading too little for the total
  // would garble that as well.
  EXPECT_GE(Trace(root(), kTraceInfo, "hv\tcCOUNT_REFRESH: Total(%u), TotalSize(%I64u) %terr", 3u,
                  static_cast<tQWORD>(0x10000000000ull), ERR_FAILED),
            0);
  EXPECT_GE(Trace(nullptr, kTracePerCall, "plain"), 0);
  std::vector<TraceLine> lines = kernel().TakeTrace();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].obj, root());
  EXPECT_EQ(lines[0].level, 400u);
  EXPECT_EQ(lines[0].text, "hv\tcCOUNT_REFRESH: Total(3), TotalSize(1099511627776) ERR_FAILED");
  EXPECT_EQ(lines[1].obj, nullptr);
  EXPECT_EQ(lines[1].level, 0u);
  EXPECT_EQ(lines[1].text, "plain");
}

TEST_F(ModuleTraceTest, BindsTheTraceRoutineOnceAndRetriesWhileItIsMissing) {
  // The fault hits the first lookup of TraceV. The failure must not be remembered: the second line
  // looks the routine up again and the third reuses it, which makes two ResolveImport calls for
  // three lines.
  kernel().InjectFault("ResolveImport", 1, ERR_NOT_FOUND);
  EXPECT_EQ(Trace(root(), kTraceFailure, "lost"), ERR_UNEXPECTED);
  EXPECT_TRUE(kernel().TakeTrace().empty());
  EXPECT_GE(Trace(root(), kTraceFailure, "second"), 0);
  EXPECT_GE(Trace(root(), kTraceFailure, "third"), 0);
  std::vector<TraceLine> lines = kernel().TakeTrace();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "second");
  EXPECT_EQ(lines[1].text, "third");
  EXPECT_EQ(kernel().CallCount("ResolveImport"), 2u);
}

TEST_F(ModuleTraceTest, CurrentTimeIsBoundFromTheHost) {
  tCurrentTime current_time = CurrentTimeRoutine();
  ASSERT_NE(current_time, nullptr);
  // Starts at 0, so a routine that wrote nothing would fail the comparison below.
  tDATETIME now = 0;
  current_time(&now);
  // 2020-01-01 as a FILETIME: anything earlier is not a clock reading.
  EXPECT_GT(now, 132223104000000000ull);
  EXPECT_EQ(CurrentTimeRoutine(), current_time);
  EXPECT_EQ(kernel().CallCount("ResolveImport"), 1u);
}

TEST_F(ModuleTraceTest, VirtualObjectNamePropertyIsRegisteredOnFirstUse) {
  kernel().InjectFault("RegisterCustomProperty", 1, ERR_FAILED);
  EXPECT_EQ(VirtualObjectNameProp(), 0u) << "a failed registration leaves the slot empty";
  tPROPID id = VirtualObjectNameProp();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(PropType(id), 0x09u) << "a text property";
  tPROPID again = 0;
  // Registering the same name again yields the id the module already got, which shows that the
  // module registered exactly this name. The later VirtualObjectNameProp call is answered from the
  // stored id and adds nothing to the call count.
  ASSERT_EQ(Root(root())->RegisterCustomProperty(root(), &again, "npENGINE_VIRTUAL_OBJECT_NAME",
                                                 0x900000),
            errOK);
  EXPECT_EQ(again, id);
  EXPECT_EQ(VirtualObjectNameProp(), id);
  EXPECT_EQ(kernel().CallCount("RegisterCustomProperty"), 3u)
      << "two registrations by the module (one failed) and the test's own";
}

// Eight threads race through the first use of TraceV, the normalising routine and the property id.
// The test requires that they agree on the results and that no trace line is lost; it does not fix
// how often the host is asked, since threads may meet before a binding is stored.
TEST_F(ModuleTraceTest, ThreadsMeetingAtFirstUseAllGetTheSameBindings) {
  constexpr int kThreads = 8;
  std::vector<tPROPID> ids(kThreads);
  std::vector<tNormalizeName> routines(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &ids, &routines] {
      Trace(nullptr, kTraceInfo, "thread %d", i);
      // Each thread writes only its own element of vectors sized beforehand, so no lock is needed;
      // the results are read after the joins.
      routines[i] = NormalizeNameRoutine();
      ids[i] = VirtualObjectNameProp();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kernel().TakeTrace().size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(std::set<tPROPID>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_NE(ids[0], 0u);
  EXPECT_EQ(std::set<tNormalizeName>(routines.begin(), routines.end()).size(), 1u);
  EXPECT_NE(routines[0], nullptr);
}

}  // namespace
}  // namespace hv
