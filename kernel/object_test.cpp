// Objects: creation steps, closing order, the registry of live handles, interface choice.

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"
#include "kernel/testing/test_interface.h"

namespace hv::kernel {
namespace {

using hv::testing::RegisterTestInterface;
using ::testing::ElementsAre;

// The two ids share the number 0x7001 but are matched separately: tests keep the interface id and
// vary the plug-in id, with PID_LIFE + 1 for a second registration and PID_LIFE + 99 for one
// nobody registers.
constexpr tIID IID_LIFE = 0x7001;
constexpr tPID PID_LIFE = 0x7001;

// Every life slot of the "life" interface appends "<slot> <name>" here; the name is the
// first bytes of the object's data block, set by the test.
std::vector<std::string> g_events;
// Results the slots give, settable per test.
tERROR g_init_result = errOK;
tERROR g_init_done_result = errOK;
tERROR g_pre_close_result = errOK;
tERROR g_close_result = errOK;

// Reads the data block as a C string, so the block must hold a zero byte. An object not yet named
// gives an empty string, and its events then end in a blank, such as "pre ".
std::string NameOf(hOBJECT obj) { return std::string(static_cast<const char*>(obj->data)); }

struct FakeMethods {
  void* slot0;
};
const FakeMethods kModuleTable = {nullptr};
const FakeMethods kExternalTable = {nullptr};
const SystemTable kModuleDefaultSystemTable = {};

// Logs no name, and neither does LifeInit: both run inside ObjCreate, before the test has had a
// chance to write one into the data block.
tERROR LifeNew(hOBJECT obj, tBOOL construct) {
  // Behaves as the module's ObjectNew: its default system table, then its own table.
  if (construct != 0) {
    obj->sys = &kModuleDefaultSystemTable;
    // This pointer has to survive creation, although the registration also names kExternalTable;
    // the system word set beside it has to be overwritten by the kernel.
    obj->vtbl = &kModuleTable;
    obj->sys = &kModuleDefaultSystemTable;
  }
  g_events.push_back("new");
  return errOK;
}
tERROR LifeInit(hOBJECT) {
  g_events.push_back("init");
  return g_init_result;
}
// Runs from ObjCreateDone, so it can log the name written between the two creation calls.
tERROR LifeInitDone(hOBJECT obj) {
  g_events.push_back("done " + NameOf(obj));
  return g_init_done_result;
}
// Logs before it gives its result, as LifeClose does, so the event list shows that the step ran
// even when it reports a failure.
tERROR LifePreClose(hOBJECT obj) {
  g_events.push_back("pre " + NameOf(obj));
  return g_pre_close_result;
}
tERROR LifeClose(hOBJECT obj) {
  g_events.push_back("close " + NameOf(obj));
  return g_close_result;
}

// The entries go by position: 0 is the probe, 1 ObjectNew, 2 init, 3 init done, 5 pre-close and 6
// close. A null entry means the interface has no such step.
const InternalTable kLifeInternal = {nullptr, LifeNew,      LifeInit,  LifeInitDone,
                                     nullptr, LifePreClose, LifeClose, nullptr,
                                     nullptr, nullptr,      nullptr,   nullptr};
// The same without ObjectNew: the kernel installs the external table.
const InternalTable kPlainInternal = {nullptr, nullptr,      LifeInit,  LifeInitDone,
                                      nullptr, LifePreClose, LifeClose, nullptr,
                                      nullptr, nullptr,      nullptr,   nullptr};

// Gives each test a "life" interface with a 16-byte data block, an empty event list and slots that
// succeed. A test that wants a failing slot sets its result after this, in its own body.
class ObjectTest : public hv::testing::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g_events.clear();
    g_init_result = errOK;
    g_init_done_result = errOK;
    g_pre_close_result = errOK;
    g_close_result = errOK;
    // A fatal failure here keeps the test body from running, so the tests can rely on the
    // interface being registered.
    ASSERT_EQ(RegisterTestInterface(root(), IID_LIFE, PID_LIFE, &kLifeInternal, nullptr, 0, 16,
                                    &kExternalTable, 1),
              errOK);
  }

  // A finished "life" object named name under parent.
  hOBJECT Make(hOBJECT parent, const char* name) {
    hOBJECT obj = nullptr;
    EXPECT_EQ(ObjCreate(parent, &obj, IID_LIFE, PID_LIFE), errOK);
    if (obj == nullptr) return nullptr;
    // Copies at most 15 bytes into the 16-byte block, so the last byte keeps the zero from
    // creation and NameOf finds an end. It must come before ObjCreateDone, whose event carries the
    // name.
    std::strncpy(static_cast<char*>(obj->data), name, 15);
    EXPECT_EQ(ObjCreateDone(obj), errOK);
    return obj;
  }
};

TEST_F(ObjectTest, CreationRunsNewThenInitAndTheKernelOwnsTheSystemWord) {
  hOBJECT obj = nullptr;
  ASSERT_EQ(ObjCreate(root(), &obj, IID_LIFE, PID_LIFE), errOK);
  EXPECT_EQ(obj->sys, root()->sys) << "the module's default system table must be replaced";
  EXPECT_EQ(obj->vtbl, &kModuleTable) << "a table installed by ObjectNew stays";
  EXPECT_EQ(obj->data, reinterpret_cast<char*>(obj) + 3 * sizeof(void*))
      << "data follows the three words";
  // With 8-byte pointers the data starts 24 bytes after the handle, so for an alignment of 16 the
  // handle itself has to lie 8 bytes past a multiple of 16.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(obj->data) % alignof(std::max_align_t), 0u);
  const auto* bytes = static_cast<const unsigned char*>(obj->data);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(bytes[i], 0) << "the data block is zero-filled";
  // No "done" event appears, since that step waits for ObjCreateDone. The close below therefore
  // also covers an object that was never finished.
  EXPECT_THAT(g_events, ElementsAre("new", "init"));
  EXPECT_EQ(ObjClose(obj), errOK);
}

TEST_F(ObjectTest, WithoutObjectNewTheExternalTableBecomesTheInterfaceTable) {
  ASSERT_EQ(RegisterTestInterface(root(), IID_LIFE, PID_LIFE + 1, &kPlainInternal, nullptr, 0, 16,
                                  &kExternalTable, 1),
            errOK);
  hOBJECT obj = nullptr;
  ASSERT_EQ(ObjCreate(root(), &obj, IID_LIFE, PID_LIFE + 1), errOK);
  EXPECT_EQ(obj->vtbl, &kExternalTable);
  EXPECT_EQ(kernel().ExternalTable(obj), &kExternalTable);
  EXPECT_EQ(ObjClose(obj), errOK);
}

// The tree is P with children C1 and C2, and G under C1. C2 was made last, so it goes first; then
// C1 pre-closes, its child G closes completely, and only then do C1 and finally P get their close
// step.
TEST_F(ObjectTest, ParentPreClosesBeforeItsChildrenCloseLastMadeFirst) {
  hOBJECT parent = Make(root(), "P");
  hOBJECT first = Make(parent, "C1");
  Make(parent, "C2");
  Make(first, "G");
  g_events.clear();
  EXPECT_EQ(ObjClose(parent), errOK);
  EXPECT_THAT(g_events, ElementsAre("pre P", "pre C2", "close C2", "pre C1", "pre G", "close G",
                                    "close C1", "close P"));
  // The root object still exists here, so the count does not include it.
  EXPECT_EQ(kernel().LiveObjects(), 0u);
}

// The last case has both steps failing: pre-close gives ERR_FAILED and close gives
// ERR_ACCESS_DENIED, and the caller gets ERR_FAILED because it came first.
TEST_F(ObjectTest, CloseReportsTheFirstFailureOfItsStepsAndClosesAnyway) {
  struct Case {
    tERROR pre, close, expected;
  } cases[] = {
      {errOK, errOK, errOK},
      {errOK, ERR_ACCESS_DENIED, ERR_ACCESS_DENIED},
      {ERR_FAILED, errOK, ERR_FAILED},
      {ERR_FAILED, ERR_ACCESS_DENIED, ERR_FAILED},
  };
  for (const auto& c : cases) {
    hOBJECT obj = Make(root(), "X");
    g_pre_close_result = c.pre;
    g_close_result = c.close;
    g_events.clear();
    EXPECT_EQ(ObjClose(obj), c.expected);
    EXPECT_THAT(g_events, ElementsAre("pre X", "close X")) << "every step runs";
    EXPECT_EQ(kernel().LiveObjects(), 0u) << "the object is gone whatever its steps gave";
  }
  g_pre_close_result = g_close_result = errOK;
}

TEST_F(ObjectTest, FailedInitClosesTheHalfMadeObject) {
  g_init_result = ERR_NOT_SUPPORTED;
  // Starts from a non-null value to show that a failed ObjCreate writes null to the handle rather
  // than leaving it alone.
  hOBJECT obj = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(ObjCreate(root(), &obj, IID_LIFE, PID_LIFE), ERR_NOT_SUPPORTED);
  EXPECT_EQ(obj, nullptr);
  // The names are empty because the data block is still all zero. Pre-close and close slots must
  // therefore cope with an object whose init failed.
  EXPECT_THAT(g_events, ElementsAre("new", "init", "pre ", "close "));
  EXPECT_EQ(kernel().LiveObjects(), 0u);
}

TEST_F(ObjectTest, FailedInitDoneLeavesTheObjectToItsCreator) {
  g_init_done_result = ERR_END_OF_LIST;
  hOBJECT obj = nullptr;
  ASSERT_EQ(ObjCreate(root(), &obj, IID_LIFE, PID_LIFE), errOK);
  EXPECT_EQ(ObjCreateDone(obj), ERR_END_OF_LIST);
  EXPECT_EQ(ObjCheck(root(), obj, IID_LIFE, PID_LIFE), errOK)
      << "still alive after a failed ObjCreateDone";
  // ObjCreateDone did not close the object, so without this call it would still be counted in the
  // check at the end.
  EXPECT_EQ(ObjClose(obj), errOK);

  // The quick form closes it itself and gives back null.
  obj = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(ObjCreateQuick(root(), &obj, IID_LIFE, PID_LIFE), ERR_END_OF_LIST);
  EXPECT_EQ(obj, nullptr);
  EXPECT_EQ(kernel().LiveObjects(), 0u);
}

TEST_F(ObjectTest, UnknownInterfaceIsNotFound) {
  hOBJECT obj = reinterpret_cast<hOBJECT>(1);
  EXPECT_EQ(ObjCreate(root(), &obj, 0x7FFF, 0), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(obj, nullptr);
  // Here the interface id is known and only the plug-in id is not; the result is the same as for
  // an unknown interface.
  EXPECT_EQ(ObjCreate(root(), &obj, IID_LIFE, PID_LIFE + 99), ERR_OBJECT_NOT_FOUND);
}

TEST_F(ObjectTest, DeadAndBogusHandlesAreRefusedWithoutBeingRead) {
  hOBJECT obj = Make(root(), "X");
  ASSERT_EQ(ObjClose(obj), errOK);
  // obj now points at freed memory: the registry answers, the handle is never read (the
  // sanitizer build would report a read).
  EXPECT_LT(ObjCheck(root(), obj, 0, 0), 0);
  // Goes through the root's table, because fetching obj->sys would itself read the freed memory.
  EXPECT_LT(root()->sys->ObjClose(obj), 0);
  EXPECT_LT(root()->sys->PropGet(obj, nullptr, PROP_INTERFACE_ID, nullptr, 0), 0);
  // The stack object carries the kernel's real system table, so a plausible system word alone must
  // not make it pass as a live handle.
  tagOBJECT fake = {nullptr, root()->sys, nullptr};
  EXPECT_LT(ObjCheck(root(), &fake, 0, 0), 0);
  EXPECT_LT(ObjClose(&fake), 0);
  EXPECT_LT(ObjCheck(root(), nullptr, 0, 0), 0);
}

TEST_F(ObjectTest, RootCannotBeClosed) {
  EXPECT_EQ(ObjClose(root()), ERR_ACCESS_DENIED);
  // The refused close must leave the root fully usable, still answering to its own interface and
  // plug-in ids.
  EXPECT_EQ(ObjCheck(root(), root(), IID_ROOT, PID_KERNEL), errOK);
}

TEST_F(ObjectTest, CheckComparesInterfaceAndPlugin) {
  hOBJECT obj = Make(root(), "X");
  struct Case {
    tIID iid;
    tPID pid;
    bool ok;
  };
  // A zero id matches anything, on either side, so the pair 0/0 asks only whether the object is
  // alive. A non-zero id has to match: the right interface with PID_LIFE + 1 still fails.
  for (const Case& c :
       {Case{IID_LIFE, PID_LIFE, true}, Case{IID_LIFE, 0, true}, Case{0, 0, true},
        Case{0, PID_LIFE, true}, Case{IID_IO, 0, false}, Case{IID_LIFE, PID_LIFE + 1, false}}) {
    EXPECT_EQ(HV_SUCCEEDED(ObjCheck(root(), obj, c.iid, c.pid)), c.ok) << c.iid << "/" << c.pid;
  }
  EXPECT_EQ(ObjClose(obj), errOK);
}

// The row is a 4-byte constant whose value, IID_IO, names the other interface the object passes
// for. Its own interface id stays 0x7002.
TEST_F(ObjectTest, CompatibilityRowMakesAnObjectPassForThatInterface) {
  static const PropertyRow rows[] = {
      {PROP_INTERFACE_COMPATIBILITY, IID_IO, 4, pfCONST, nullptr, nullptr}};
  ASSERT_EQ(RegisterTestInterface(root(), 0x7002, PID_LIFE, nullptr, rows, 1, 0), errOK);
  hOBJECT obj = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &obj, 0x7002, 0), errOK);
  EXPECT_EQ(ObjCheck(root(), obj, IID_IO, 0), errOK);
  EXPECT_LT(ObjCheck(root(), obj, IID_IO, PID_NATIVE_IO), 0) << "the plug-in id still has to match";
  EXPECT_EQ(ObjClose(obj), errOK);
}

TEST_F(ObjectTest, ParentAndNearestAncestorOfAnInterface) {
  ASSERT_EQ(RegisterTestInterface(root(), 0x7003, 1, nullptr, nullptr, 0, 0), errOK);
  hOBJECT top = Make(root(), "T");
  hOBJECT other = nullptr;
  ASSERT_EQ(ObjCreateQuick(top, &other, 0x7003, 0), errOK);
  hOBJECT leaf = Make(other, "L");
  EXPECT_EQ(ObjGetParent(leaf), other);
  // The search starts at the parent, not at the object: leaf is a "life" object itself, yet the
  // answer is top, two levels up.
  EXPECT_EQ(ObjGetParent(leaf, IID_LIFE), top);
  EXPECT_EQ(ObjGetParent(leaf, IID_ROOT), root());
  EXPECT_EQ(ObjGetParent(leaf, IID_IO), nullptr);
  EXPECT_EQ(ObjGetParent(root()), nullptr);
  EXPECT_EQ(ObjClose(top), errOK);
}

// The registrations are A with plug-in 5, then B and C with plug-in 6 and subtypes 0 and 2.
// Plug-in 0 gives A even when subtype 2 is asked for; plug-in 6 with subtype 2 gives C, and with
// the unregistered subtype 9 falls back to B, the first of that plug-in.
TEST_F(ObjectTest, PluginZeroTakesTheFirstRegisteredAndSubtypeChoosesAmongEquals) {
  constexpr tIID kIid = 0x7004;
  static const PropertyRow tag_a[] = {{0x30400001, 'A', 4, pfCONST, nullptr, nullptr}};
  static const PropertyRow tag_b[] = {{0x30400001, 'B', 4, pfCONST, nullptr, nullptr}};
  static const PropertyRow tag_c[] = {{0x30400001, 'C', 4, pfCONST, nullptr, nullptr}};
  ASSERT_EQ(RegisterTestInterface(root(), kIid, 5, nullptr, tag_a, 1, 0, nullptr, 0, 0), errOK);
  ASSERT_EQ(RegisterTestInterface(root(), kIid, 6, nullptr, tag_b, 1, 0, nullptr, 0, 0), errOK);
  ASSERT_EQ(RegisterTestInterface(root(), kIid, 6, nullptr, tag_c, 1, 0, nullptr, 0, 2), errOK);
  // Interface, plug-in and subtype together make the key: B and C differ only in subtype and may
  // coexist, while a second C is refused.
  EXPECT_EQ(RegisterTestInterface(root(), kIid, 6, nullptr, tag_c, 1, 0, nullptr, 0, 2),
            ERR_ALREADY_EXISTS);
  struct Case {
    tPID pid;
    tDWORD subtype;
    tDWORD tag;
  };
  for (const Case& c :
       {Case{0, 0, 'A'}, Case{0, 2, 'A'}, Case{6, 0, 'B'}, Case{6, 2, 'C'}, Case{6, 9, 'B'}}) {
    hOBJECT obj = nullptr;
    ASSERT_EQ(ObjCreateQuick(root(), &obj, kIid, c.pid, c.subtype), errOK);
    EXPECT_EQ(PropGetDword(obj, 0x30400001), c.tag) << "pid " << c.pid << " subtype " << c.subtype;
    EXPECT_EQ(ObjClose(obj), errOK);
  }
}

TEST_F(ObjectTest, RegistrationRefusesFieldsOutsideTheDataBlock) {
  // The field starts at offset 12 and takes 8 bytes, so it ends at 20: a 16-byte block is too
  // small and a 20-byte block fits exactly.
  static const PropertyRow rows[] = {{0x30400001, 12, 8, pfFIELD, nullptr, nullptr}};
  EXPECT_EQ(RegisterTestInterface(root(), 0x7005, 1, nullptr, rows, 1, 16), ERR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterTestInterface(root(), 0x7005, 1, nullptr, rows, 1, 20), errOK);
  // Taken after the one successful registration, so the later comparison shows that the refused
  // calls added nothing to the list.
  size_t before = kernel().Interfaces().size();
  EXPECT_EQ(RegisterTestInterface(root(), 0, 1, nullptr, nullptr, 0, 0), ERR_INVALID_PARAMETER);
  hOBJECT child = Make(root(), "X");
  EXPECT_EQ(Root(root())->RegisterInterface(child, 0x7006, 1, 0, 1, 0, nullptr, 0, nullptr, 0,
                                            nullptr, 0, 0, 0),
            ERR_INVALID_PARAMETER)
      << "registration is a root operation";
  EXPECT_EQ(kernel().Interfaces().size(), before);
  EXPECT_EQ(ObjClose(child), errOK);
}

TEST_F(ObjectTest, InterfacesAreListedInRegistrationOrderWithTheirValues) {
  auto all = kernel().Interfaces();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[0].iid, IID_STRING) << "the kernel's own come first";
  // The fixture's registration is the latest one, so this test must not register anything before
  // it takes the list.
  const InterfaceInfo& last = all.back();
  EXPECT_EQ(last.iid, IID_LIFE);
  EXPECT_EQ(last.pid, PID_LIFE);
  EXPECT_EQ(last.internal_count, 12u);
  EXPECT_EQ(last.external_count, 1u);
  EXPECT_EQ(last.data_size, 16u);
  EXPECT_EQ(last.external, &kExternalTable);
}

TEST_F(ObjectTest, ProbeAsksTheInterface) {
  // Static, so that the lambda can reach it without a capture and still convert to a plain
  // function pointer. It is cleared by hand because its value outlasts a single run of the test.
  static hOBJECT probed;
  probed = nullptr;
  static const InternalTable probe_table = {[](hOBJECT obj) -> tERROR {
                                              probed = obj;
                                              return ERR_NOT_MATCHED;
                                            },
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};
  ASSERT_EQ(RegisterTestInterface(root(), 0x7007, 1, &probe_table, nullptr, 0, 0), errOK);
  hOBJECT target = Make(root(), "T");
  // The slot is handed the target object itself, and its result comes back unchanged.
  EXPECT_EQ(kernel().Probe(target, 0x7007, 0), ERR_NOT_MATCHED);
  EXPECT_EQ(probed, target);
  EXPECT_EQ(kernel().Probe(target, IID_LIFE, 0), errOK) << "no probe slot: yes";
  EXPECT_EQ(kernel().Probe(target, 0x7FFF, 0), ERR_OBJECT_NOT_FOUND);
  EXPECT_EQ(ObjClose(target), errOK);
}

TEST_F(ObjectTest, ChildrenMadeDuringPreCloseAreClosedToo) {
  static hOBJECT made;
  made = nullptr;
  static const InternalTable table = {
      nullptr, nullptr,
      nullptr, nullptr,
      nullptr, [](hOBJECT obj) -> tERROR {
                                 // Adds a child while its parent is already closing, so the kernel
                                 // must look for children after the pre-close step; a list taken
                                 // earlier would miss this one.
                                 return ObjCreateQuick(obj, &made, IID_LIFE, PID_LIFE); },
      nullptr, nullptr,
      nullptr, nullptr,
      nullptr, nullptr};
  ASSERT_EQ(RegisterTestInterface(root(), 0x7008, 1, &table, nullptr, 0, 0), errOK);
  hOBJECT obj = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &obj, 0x7008, 0), errOK);
  EXPECT_EQ(ObjClose(obj), errOK);
  // The handle is dead by now, so it is only compared with null, to prove that the slot really
  // made a child.
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(kernel().LiveObjects(), 0u);
}

// A kernel of its own: destruction closes what is left, last made first.
TEST(KernelLifeTest, DestructionClosesEverythingAndOnlyOneKernelExists) {
  // Needs that no other kernel is alive in the process, which is why this test does without the
  // ObjectTest fixture.
  auto kernel = Kernel::Create();
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(Kernel::Current(), kernel.get());
  EXPECT_EQ(Kernel::Create(), nullptr) << "one kernel at a time";
  g_events.clear();
  hOBJECT r = kernel->root();
  ASSERT_EQ(RegisterTestInterface(r, IID_LIFE, PID_LIFE, &kLifeInternal, nullptr, 0, 16), errOK);
  for (const char* name : {"A", "B"}) {
    hOBJECT obj = nullptr;
    ASSERT_EQ(ObjCreate(r, &obj, IID_LIFE, PID_LIFE), errOK);
    std::strcpy(static_cast<char*>(obj->data), name);
    void* block;
    // Neither the block nor the object is released by the test, and ObjCreateDone is never called:
    // destruction has to deal with unfinished objects that still own memory.
    ASSERT_EQ(MemAlloc(obj, &block, 10), errOK);
  }
  g_events.clear();
  kernel.reset();
  EXPECT_THAT(g_events, ElementsAre("pre B", "close B", "pre A", "close A"));
  EXPECT_EQ(Kernel::Current(), nullptr);
  // Creating a kernel works again once the old one is gone, and the new one must start with no
  // objects or blocks carried over.
  auto again = Kernel::Create();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->LiveObjects(), 0u);
  EXPECT_EQ(again->LiveBlocks(), 0u);
}

}  // namespace
}  // namespace hv::kernel
