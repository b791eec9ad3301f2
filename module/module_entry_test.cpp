// ModuleEntry: what it registers, in which order, and every way loading can fail.
#include "module/module_entry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "container/posio_sp.h"
#include "host/import_table.h"
#include "host/module_state.h"
#include "host/slot_forwarder.h"
#include "kernel/testing/kernel_test.h"
#include "platform/testing.h"
#include "restorer/hv_restorer.h"
#include "storage/hv_storage.h"
#include "streams/stream_objptr.h"

namespace hv {
namespace {

using hv::kernel::FaultMode;
using hv::kernel::InterfaceInfo;
using hv::kernel::TraceLine;

// Runs one module load against a fresh kernel fixture and keeps its outcome. Call Load before
// ModuleInterfaces, which uses the interface count taken there to tell the module's entries from
// those that existed before.
class ModuleEntryTest : public hv::testing::KernelTest {
 protected:
  // Runs the module entry as the host does and keeps what it returned.
  void Load() {
    builtin_count_ = kernel().Interfaces().size();
    // Drops lines written before the load, so a test that takes the trace afterwards sees only
    // what came from the load.
    kernel().TakeTrace();
    // Three separate outcomes: what the kernel's call returns, the code the entry wrote, and
    // whether the entry answered true.
    loader_result_ = kernel().CallModuleEntry(&ModuleEntry, &entry_result_, &entry_ok_);
  }

  // The interfaces registered by the module, in registration order.
  std::vector<InterfaceInfo> ModuleInterfaces() {
    std::vector<InterfaceInfo> all = kernel().Interfaces();
    // Works because Interfaces lists entries in registration order, so the new ones are at the
    // end. Before Load the count is 0 and the whole list would be returned.
    return std::vector<InterfaceInfo>(all.begin() + static_cast<std::ptrdiff_t>(builtin_count_),
                                      all.end());
  }

  size_t builtin_count_ = 0;
  // Starting from an error and false means that an outcome nobody wrote cannot pass for a
  // successful load.
  tERROR loader_result_ = ERR_UNEXPECTED;
  tERROR entry_result_ = ERR_UNEXPECTED;
  bool entry_ok_ = false;
};

TEST_F(ModuleEntryTest, RegistersTheFourInterfacesInOrder) {
  Load();
  EXPECT_TRUE(entry_ok_);
  EXPECT_EQ(entry_result_, errOK);
  EXPECT_TRUE(kernel().TakeTrace().empty()) << "a successful load writes no trace line";

  struct Expected {
    tIID iid;
    tPID pid;
    tDWORD external_count;
    tDWORD data_size;
    const void* external;
  };
  // The order is part of the test, since entries are compared by index. The first three share one
  // forwarder table, while the stream enumerator brings its own methods and its own pid.
  const Expected expected[] = {
      {IID_HV, PID_HV, 7, sizeof(HVStorageData), kSlotForwarderTable},
      {IID_POSIO_SP, PID_HV, 12, sizeof(PosIoSpData), kSlotForwarderTable},
      {IID_HVRESTORER, PID_HV, 3, 0, kSlotForwarderTable},
      {IID_OBJPTR, PID_NTFS_STREAM_ENUM, 10, sizeof(StreamObjPtrData), &StreamObjPtrMethods()},
  };
  std::vector<InterfaceInfo> got = ModuleInterfaces();
  // Must be an ASSERT: with more interfaces than expected the loop would read past the end of the
  // array.
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("interface " + std::to_string(i));
    EXPECT_EQ(got[i].iid, expected[i].iid);
    EXPECT_EQ(got[i].pid, expected[i].pid);
    EXPECT_EQ(got[i].subtype, 0u);
    EXPECT_EQ(got[i].version, 1u);
    EXPECT_EQ(got[i].vendor, 100u);
    EXPECT_EQ(got[i].internal_count, 12u);
    EXPECT_EQ(got[i].external_count, expected[i].external_count);
    EXPECT_EQ(got[i].external, expected[i].external);
    EXPECT_EQ(got[i].data_size, expected[i].data_size);
    EXPECT_EQ(got[i].flags, 0u);
    EXPECT_GT(got[i].row_count, 0u);
  }
}

TEST_F(ModuleEntryTest, KeepsTheBindingsItMade) {
  Load();
  ASSERT_TRUE(entry_ok_);
  EXPECT_EQ(RootObject(), root());
  EXPECT_NE(NtdllHandle(), nullptr);
  EXPECT_NE(NtQueryInformationFileAddress(), nullptr);

  // The stream properties were registered under their names and types: asking for the same
  // names again gives the same ids.
  tPROPID is_stream = 0;
  tPROPID stream_list = 0;
  ASSERT_EQ(Root(root())->RegisterCustomProperty(root(), &is_stream, PROP_IS_STREAM_NAME,
                                                 PROP_IS_STREAM_TYPE),
            errOK);
  ASSERT_EQ(Root(root())->RegisterCustomProperty(root(), &stream_list, PROP_STREAM_LIST_NAME,
                                                 PROP_STREAM_LIST_TYPE),
            errOK);
  // Zero is the id that remains when a registration fails, so it is ruled out before the ids are
  // compared.
  EXPECT_NE(PropIsStream(), 0u);
  EXPECT_EQ(PropIsStream(), is_stream);
  EXPECT_EQ(PropStreamList(), stream_list);
  EXPECT_NE(PropIsStream(), PropStreamList());

  // The import table reached the host's FormatString and PrepareFolder.
  tFormatString format = FormatStringRoutine();
  ASSERT_NE(format, nullptr);
  char name[64] = {};
  // Calling the routine shows that the slot holds the right function; a check for null would
  // accept any address.
  format(name, 63, "%s%d", "cNP_HV_SAVED_STREAM", 10);
  EXPECT_STREQ(name, "cNP_HV_SAVED_STREAM10");
  EXPECT_NE(PrepareFolderRoutine(), nullptr);
}

// A second entry into the host meets its interfaces registered already and fails; one whose
// import table cannot be resolved fails earlier. Either way the interfaces of the first
// entry stay registered, so they keep the bindings they call.
TEST_F(ModuleEntryTest, ASecondEntryThatFailsKeepsTheBindingsOfTheFirst) {
  Load();
  ASSERT_TRUE(entry_ok_);
  ASSERT_NE(TraceVRoutine(), nullptr);
  ASSERT_NE(NormalizeNameRoutine(), nullptr);
  // The state to compare with. It is taken after the first load succeeded, so it holds the
  // bindings that the registered interfaces now depend on.
  const ModuleBindings first = CurrentBindings();
  // Index 2 is row 3 of the import table, the FormatString routine. These checks make sure the
  // snapshot is filled; otherwise the comparisons below could pass by matching null with null.
  ASSERT_NE(first.import_slots[2], nullptr);
  ASSERT_NE(first.is_stream, 0u);
  const size_t registered = kernel().Interfaces().size();
  // The two cases fail at different depths. Without a fault the imports resolve and the HVStorage
  // step then finds its interface taken; with the fault the very first step fails. By then the
  // entry has already set the root object, so the bindings have to be put back in both.
  const struct {
    const char* fault;  // none: the second registration of HVStorage fails
    tERROR code;
  } cases[] = {{nullptr, ERR_ALREADY_EXISTS}, {"ResolveImportTable", ERR_ACCESS_DENIED}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.fault != nullptr ? k.fault : "interfaces registered already");
    if (k.fault != nullptr) kernel().InjectFault(k.fault, 1, k.code);
    // Both start with the opposite of what is expected, so an entry that wrote nothing would be
    // noticed.
    tERROR result = errOK;
    bool ok = true;
    // The call itself succeeds even though the entry refuses; the refusal shows only in result and
    // ok.
    EXPECT_EQ(kernel().CallModuleEntry(&ModuleEntry, &result, &ok), errOK);
    // Cleared before the checks, so that no fault left over can disturb them or the next case.
    kernel().ClearFaults();
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, k.code);
    // The failed entry neither adds interfaces nor removes those of the first.
    EXPECT_EQ(kernel().Interfaces().size(), registered);

    const ModuleBindings now = CurrentBindings();
    EXPECT_EQ(now.root, first.root);
    EXPECT_EQ(now.trace_v, first.trace_v);
    EXPECT_EQ(now.normalize_name, first.normalize_name);
    // The slots are compared one by one, because the second entry resolves the whole table again
    // and a partial restore would show in a single row.
    for (int row = 0; row < kImportRows; ++row)
      EXPECT_EQ(now.import_slots[row], first.import_slots[row]) << row;
    EXPECT_EQ(now.is_stream, first.is_stream);
    EXPECT_EQ(now.stream_list, first.stream_list);
    EXPECT_EQ(now.ntdll, first.ntdll);
    EXPECT_EQ(now.nt_query_information_file, first.nt_query_information_file);
    // Uses a restored routine for real, as the interfaces of the first entry would.
    tFormatString format = FormatStringRoutine();
    ASSERT_NE(format, nullptr);
    char name[64] = {};
    format(name, 63, "%s%d", "cNP_HV_SAVED_STREAM", 3);
    EXPECT_STREQ(name, "cNP_HV_SAVED_STREAM3");
  }
}

TEST_F(ModuleEntryTest, OtherReasonsAreAnsweredWithTrueAndNothingElse) {
  // A real load comes first, so there is a root object that the later calls could wrongly replace.
  Load();
  ASSERT_TRUE(entry_ok_);
  const size_t registered = kernel().Interfaces().size();
  // Not a handle: these reasons must not look at it, let alone keep it.
  hOBJECT bogus = reinterpret_cast<hOBJECT>(static_cast<uintptr_t>(0x10));
  for (tDWORD reason : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("reason " + std::to_string(reason));
    // An arbitrary pattern that is no expected result: if it survives, the entry did not write
    // through the pointer.
    tERROR result = static_cast<tERROR>(0x5A5A5A5A);
    EXPECT_EQ(ModuleEntry(bogus, reason, &result), 1);
    EXPECT_EQ(result, static_cast<tERROR>(0x5A5A5A5A));
    EXPECT_EQ(RootObject(), root());
  }
  EXPECT_EQ(kernel().Interfaces().size(), registered);
  EXPECT_TRUE(kernel().TakeTrace().empty());
}

TEST_F(ModuleEntryTest, RefusesToRegisterWithoutARootObject) {
  const size_t registered = kernel().Interfaces().size();
  tERROR result = errOK;
  // The entry is called directly here because the test has to choose the handle itself. The null
  // check comes before any binding or registration, so the interface count cannot change.
  EXPECT_EQ(ModuleEntry(nullptr, REASON_REGISTER, &result), 0);
  EXPECT_EQ(result, ERR_INVALID_PARAMETER);
  EXPECT_EQ(kernel().Interfaces().size(), registered);
}

// Rows are numbered from 1 but stored from 0: row 3 is table[2]. The indexes 2, 5 and 10 checked
// at the end are therefore rows 3, 6 and 11.
TEST(ImportTableTest, NineteenRowsEachFillingItsOwnSlotThenTheEnd) {
  const ImportEntry* table = HostImportTable();
  std::set<void**> slots;
  for (int row = 1; row <= kImportRows; ++row) {
    SCOPED_TRACE("row " + std::to_string(row));
    const ImportEntry& entry = table[row - 1];
    EXPECT_EQ(entry.slot, ImportSlot(row));
    EXPECT_TRUE(entry.exporter == EXP_KERNEL || entry.exporter == EXP_NATIVE_FILES);
    EXPECT_NE(entry.function_id, 0u);
    slots.insert(entry.slot);
  }
  // A set drops duplicates, so its size equals the row count only when no two rows fill the same
  // slot.
  EXPECT_EQ(slots.size(), static_cast<size_t>(kImportRows));
  // The table has one entry more than it has rows; this empty one marks its end.
  EXPECT_EQ(table[kImportRows].slot, nullptr);
  EXPECT_EQ(table[kImportRows].exporter, 0u);
  EXPECT_EQ(table[kImportRows].function_id, 0u);
  EXPECT_EQ(table[2].function_id, FID_FORMAT_STRING);
  EXPECT_EQ(table[5].function_id, FID_TRACE_V);
  EXPECT_EQ(table[10].function_id, FID_PREPARE_FOLDER);
}

TEST_F(ModuleEntryTest, FailedCustomPropertiesDoNotStopLoading) {
  // The persistent mode makes both property registrations fail, not just the first.
  kernel().InjectFault("RegisterCustomProperty", 1, ERR_FAILED, FaultMode::kPersistent);
  Load();
  EXPECT_TRUE(entry_ok_);
  EXPECT_EQ(entry_result_, errOK);
  EXPECT_EQ(ModuleInterfaces().size(), 4u);
  // Both ids start at 0 and are stored whatever the registration returned, so a failure leaves 0
  // behind while the load goes on.
  EXPECT_EQ(PropIsStream(), 0u);
  EXPECT_EQ(PropStreamList(), 0u);
}

// Puts ntdll back for the tests that follow, whatever happens.
struct NtdllAbsent {
  NtdllAbsent() { hv::platform::SetNtdllAvailable(false); }
  ~NtdllAbsent() { hv::platform::SetNtdllAvailable(true); }
};

TEST_F(ModuleEntryTest, WithoutNtdllTheStreamEnumeratorIsNotRegistered) {
  // As a local object it restores ntdll on leaving the test, also when an ASSERT returns early.
  NtdllAbsent absent;
  // The bindings outlive a single test, so an earlier load may have left an address here. The
  // check at the end compares with this value and not with null.
  const void* bound_before = NtQueryInformationFileAddress();
  Load();
  EXPECT_FALSE(entry_ok_);
  EXPECT_EQ(entry_result_, ERR_MODULE_NOT_FOUND);
  std::vector<InterfaceInfo> got = ModuleInterfaces();
  // The stream step runs last, so the three interfaces before it are registered by then. A failed
  // load restores the bindings but does not unregister anything.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].iid, IID_HV);
  EXPECT_EQ(got[1].iid, IID_POSIO_SP);
  EXPECT_EQ(got[2].iid, IID_HVRESTORER);
  std::vector<TraceLine> lines = kernel().TakeTrace();
  // A missing ntdll is reported by its code alone; the single line comes from the entry, which
  // names the failed step.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].obj, root());
  EXPECT_EQ(lines[0].level, 300u);
  EXPECT_EQ(lines[0].text, "cannot register NTFS stream subplugin");
  EXPECT_EQ(NtQueryInformationFileAddress(), bound_before)
      << "a load that failed leaves what the load before it bound";
}

// One way for a load step to fail: the operation that fails, which of its calls, with which
// code, how many of the module's interfaces are registered by then, and the lines written.
struct LoadFailure {
  const char* op;
  // Counted from 1 over the calls of op.
  uint64_t nth;
  tERROR code;
  // Interfaces of the module that remain registered after the failure.
  size_t registered;
  // Level and text of each line, in the order they are written.
  std::vector<std::pair<tDWORD, std::string>> lines;
};

class ModuleEntryFailureTest : public ModuleEntryTest,
                               public ::testing::WithParamInterface<LoadFailure> {};

TEST_P(ModuleEntryFailureTest, StopsAtTheFailingStepWithItsCodeAndLines) {
  const LoadFailure& failure = GetParam();
  // The fault must be in place before Load, which makes the calls that are counted.
  kernel().InjectFault(failure.op, failure.nth, failure.code);
  Load();
  EXPECT_FALSE(entry_ok_);
  EXPECT_EQ(entry_result_, failure.code);
  EXPECT_EQ(ModuleInterfaces().size(), failure.registered);
  std::vector<TraceLine> lines = kernel().TakeTrace();
  // Must be an ASSERT, since the loop uses the same index for both lists.
  ASSERT_EQ(lines.size(), failure.lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(lines[i].obj, root());
    EXPECT_EQ(lines[i].level, failure.lines[i].first);
    EXPECT_EQ(lines[i].text, failure.lines[i].second);
  }
}

// One RegisterInterface call belongs to each interface, so a fault in call n leaves n - 1
// registered: call 3 fails for HVRestorer with 2 in place. The registering code writes a level-200
// line and the entry adds its level-300 line for the step. The fourth call yields three lines,
// because the stream step reports the failed interface at level 300 itself before the entry names
// the step. Its first line gives the code as a number where the others use the name.
INSTANTIATE_TEST_SUITE_P(
    Steps, ModuleEntryFailureTest,
    ::testing::Values(
        LoadFailure{"ResolveImportTable",
                    1,
                    ERR_ACCESS_DENIED,
                    0,
                    {{300, "cannot resolve import table for PID_HV"}}},
        LoadFailure{"RegisterInterface",
                    1,
                    ERR_FAILED,
                    0,
                    {{200, "HV(IID_HV) was not registered [ERR_FAILED]"},
                     {300, "cannot register \"HV\" interface"}}},
        LoadFailure{"RegisterInterface",
                    2,
                    ERR_NOT_SUPPORTED,
                    1,
                    {{200, "hv\tPosIO_SP(IID_POSIO_SP) was not registered [ERR_NOT_SUPPORTED]"},
                     {300, "cannot register \"PosIO_SP\" interface"}}},
        LoadFailure{"RegisterInterface",
                    3,
                    ERR_FAILED,
                    2,
                    {{200, "hv\tHVRestorer(IID_HVRESTORER) was not registered [ERR_FAILED]"},
                     {300, "cannot register \"HVRestorer\" interface"}}},
        LoadFailure{"RegisterInterface",
                    4,
                    ERR_FAILED,
                    3,
                    {{200, "ObjPtr(IID_OBJPTR) registered [error=0x8000004b]"},
                     {300, "cannot register \"ObjPtr\" interface"},
                     {300, "cannot register NTFS stream subplugin"}}}));

}  // namespace
}  // namespace hv
