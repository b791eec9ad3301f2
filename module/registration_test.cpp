// How the module's four interfaces register through the shared forms of host/registration.h:
// each ObjectNew, the external entries, the constant rows, comments and field rows of objects
// of a loaded module.
#include <gtest/gtest.h>

#include <string>

#include "container/posio_sp.h"
#include "host/registration.h"
#include "host/slot_forwarder.h"
#include "kernel/testing/kernel_test.h"
#include "module/module_entry.h"
#include "restorer/hv_restorer.h"
#include "storage/hv_storage.h"
#include "streams/stream_objptr.h"

namespace hv {
namespace {

// The ObjectNew of each interface that has one, and the table it must install.
struct ObjectNewCase {
  const char* name;
  // The case refers to the module's own table, so the test calls the ObjectNew that the interface
  // really registers.
  const InternalTable& internal;
  // The three method tables have different types, so each is kept as a plain address and compared
  // by identity.
  const void* methods;
};

// One object goes through both calls in turn. The call with 0 must come first: after the call with
// 1 the marker pointers in vtbl and sys are gone, and an unwanted install could no longer be told
// from the earlier one.
TEST(ObjectNewTest, InstallsTheInterfaceTableOnlyWhenAskedTo) {
  const ObjectNewCase cases[] = {
      {"HVStorage", HVStorageInternalTable(), &HVStorageMethods()},
      {"PosIO_SP", PosIO_SPInternalTable(), &PosIO_SPMethods()},
      {"HVRestorer", HVRestorerInternalTable(), &HVRestorerMethods()},
  };
  // These variables only lend three distinct addresses. No real table has them, so an unchanged
  // field is recognisable.
  int vtbl_marker = 0, sys_marker = 0, data_marker = 0;
  for (const ObjectNewCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.internal.ObjectNew, nullptr);
    const tagOBJECT untouched{&vtbl_marker, reinterpret_cast<const SystemTable*>(&sys_marker),
                              &data_marker};

    tagOBJECT obj = untouched;
    EXPECT_EQ(c.internal.ObjectNew(&obj, 0), errOK);
    EXPECT_EQ(obj.vtbl, untouched.vtbl);
    EXPECT_EQ(obj.sys, untouched.sys);
    EXPECT_EQ(obj.data, untouched.data);

    // With 1 the method table and the system table are replaced, while the data pointer has to
    // survive.
    EXPECT_EQ(c.internal.ObjectNew(&obj, 1), errOK);
    EXPECT_EQ(obj.vtbl, c.methods);
    EXPECT_EQ(static_cast<const void*>(obj.sys), static_cast<const void*>(DefaultSystemTable));
    EXPECT_EQ(obj.data, untouched.data);

    // A null object must be accepted with errOK even when the call asks for the tables to be
    // installed.
    EXPECT_EQ(c.internal.ObjectNew(nullptr, 1), errOK);
  }
  // This interface has no ObjectNew, so it cannot be a row above, where the ASSERT_NE would end
  // the test.
  EXPECT_EQ(StreamObjPtrInternalTable().ObjectNew, nullptr)
      << "the host installs the stream enumerator's table itself";
}

class LoadedModuleTest : public hv::testing::KernelTest {
 protected:
  // The base SetUp runs first because kernel() is used right after it. Both outputs start as
  // failures, so an entry point that sets neither cannot pass. A failed ASSERT here makes gtest
  // skip the test body.
  void SetUp() override {
    KernelTest::SetUp();
    tERROR result = ERR_UNEXPECTED;
    bool ok = false;
    kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(result, errOK);
  }

  // The external table the host keeps for the interface (iid, pid).
  const void* External(tIID iid, tPID pid) {
    // Both ids must match, since an iid may be registered under more than one pid. Without a match
    // the result is null, which the caller has to check before using it as a table.
    for (const auto& info : kernel().Interfaces())
      if (info.iid == iid && info.pid == pid) return info.external;
    return nullptr;
  }
};

// A PosIO_SP stand-in whose slots record what they were called with.
struct ContainerCall {
  // No recorder uses -1, so a record that was never written cannot pass for a call to slot 0.
  int slot = -1;
  hOBJECT obj = nullptr;
  const void* p1 = nullptr;
  const void* p2 = nullptr;
  tQWORD q = 0;
  // Seek's offset is signed and has its own field, so that a negative value is compared as such.
  tLONGLONG signed_q = 0;
  tDWORD d1 = 0, d2 = 0;
};
// The recording lambdas capture nothing and reach the record through this global. Each of them
// overwrites the whole record, so nothing of an earlier call is left when the next one is checked.
ContainerCall g_call;

// Neither result is errOK, so an entry that dropped the slot's result and reported plain success
// would be noticed.
constexpr tERROR kSeekReadResult = WARN_EOF;
constexpr tERROR kSeekResult = ERR_OUT_OF_RANGE;

// Five slots are filled and the others stay null from t{}. A test that calls a further external
// entry needs a recorder for it here first.
PosIoSpTable RecordingContainerTable() {
  PosIoSpTable t{};
  t.SeekRead = [](hOBJECT o, tDWORD* n, tQWORD pos, void* b, tDWORD s) {
    // The values follow the field order of ContainerCall: slot, obj, p1, p2, q, signed_q, d1, d2.
    // Here the count pointer lands in p1, the buffer in p2, the position in q and the size in d1.
    g_call = ContainerCall{0, o, n, b, pos, 0, s, 0};
    return kSeekReadResult;
  };
  t.SetSize = [](hOBJECT o, tQWORD size) {
    g_call = ContainerCall{3, o, nullptr, nullptr, size, 0, 0, 0};
    return static_cast<tERROR>(0x7FFFFFFF);
  };
  t.Flush = [](hOBJECT o) {
    g_call = ContainerCall{4, o, nullptr, nullptr, 0, 0, 0, 0};
    return ERR_ACCESS_DENIED;
  };
  t.Seek = [](hOBJECT o, tQWORD* out, tLONGLONG offset, tDWORD origin) {
    g_call = ContainerCall{5, o, out, nullptr, 0, offset, origin, 0};
    return kSeekResult;
  };
  t.EnumNamedProp = [](hOBJECT o, tDWORD* n, tDWORD index, void* b, tDWORD s) {
    g_call = ContainerCall{11, o, n, b, 0, 0, index, s};
    return errOK;
  };
  return t;
}

// The calls go through the table the host hands out, but the object carries the recording table as
// its vtbl. A record therefore appears only if the external entry looks up the slot in the object
// itself.
TEST_F(LoadedModuleTest, ContainerExternalEntriesReachTheSameInterfaceSlots) {
  const auto* external = static_cast<const PosIoSpTable*>(External(IID_POSIO_SP, PID_HV));
  ASSERT_NE(external, nullptr);
  static const PosIoSpTable recording = RecordingContainerTable();
  tagOBJECT obj{&recording, nullptr, nullptr};
  tDWORD count = 0;
  tQWORD position = 0;
  char buffer[8];

  // Both halves of the position are non-zero and differ, so a cut to 32 bits (which leaves 1) or a
  // swap of the halves would show.
  EXPECT_EQ(external->SeekRead(&obj, &count, 0xFFFFFFFF00000001ull, buffer, 77), kSeekReadResult);
  EXPECT_EQ(g_call.slot, 0);
  EXPECT_EQ(g_call.obj, &obj);
  EXPECT_EQ(g_call.p1, &count);
  EXPECT_EQ(g_call.p2, buffer);
  EXPECT_EQ(g_call.q, 0xFFFFFFFF00000001ull);
  EXPECT_EQ(g_call.d1, 77u);

  // The size needs more than 32 bits; its low half alone would be 0x56789ABC.
  EXPECT_EQ(external->SetSize(&obj, 0x123456789ABCull), static_cast<tERROR>(0x7FFFFFFF));
  EXPECT_EQ(g_call.slot, 3);
  EXPECT_EQ(g_call.q, 0x123456789ABCull);

  EXPECT_EQ(external->Flush(&obj), ERR_ACCESS_DENIED);
  EXPECT_EQ(g_call.slot, 4);
  EXPECT_EQ(g_call.obj, &obj);

  // The offset is minus 2 to the power 32, whose low 32 bits are all zero. If the upper half were
  // lost, the slot would see 0.
  EXPECT_EQ(external->Seek(&obj, &position, -0x100000000ll, 2), kSeekResult);
  EXPECT_EQ(g_call.slot, 5);
  EXPECT_EQ(g_call.p1, &position);
  EXPECT_EQ(g_call.signed_q, -0x100000000ll);
  EXPECT_EQ(g_call.d1, 2u);

  // Index and size are both 32-bit values, so they are given different numbers to reveal a swap.
  // The null buffer must arrive as null.
  EXPECT_EQ(external->EnumNamedProp(&obj, &count, 9, nullptr, 0xFFFFFFFF), errOK);
  EXPECT_EQ(g_call.slot, 11);
  EXPECT_EQ(g_call.d1, 9u);
  EXPECT_EQ(g_call.d2, 0xFFFFFFFFu);
  EXPECT_EQ(g_call.p2, nullptr);
}

// A property the host serves from a module table, and the value it must give.
struct ConstantRow {
  tIID iid;
  tPID pid;
  tPROPID prop;
  tDWORD value;
};

// Each row gets a fresh object, made under the root and closed again, so the value cannot come
// from an earlier row's object.
TEST_F(LoadedModuleTest, ObjectsOfTheModuleServeTheirConstantRows) {
  const ConstantRow rows[] = {
      {IID_HV, PID_HV, PROP_INTERFACE_VERSION, 1},
      {IID_POSIO_SP, PID_HV, PROP_INTERFACE_VERSION, 1},
      {IID_POSIO_SP, PID_HV, PROP_INTERFACE_COMPATIBILITY, IID_IO},
      {IID_POSIO_SP, PID_HV, PROP_HOST_BYTE, 0},
      {IID_HVRESTORER, PID_HV, PROP_INTERFACE_VERSION, 1},
      {IID_OBJPTR, PID_NTFS_STREAM_ENUM, PROP_INTERFACE_VERSION, 1},
      {IID_OBJPTR, PID_NTFS_STREAM_ENUM, PROP_FEATURE_MASK, 0x7FF},
      {IID_OBJPTR, PID_NTFS_STREAM_ENUM, PROP_CODEPAGE, CP_UNICODE},
      {IID_OBJPTR, PID_NTFS_STREAM_ENUM, pgOBJECT_DELETE_ON_CLOSE, 0},
  };
  for (const ConstantRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << "iid " << row.iid << " prop 0x" << std::hex << row.prop);
    hOBJECT obj = nullptr;
    ASSERT_EQ(ObjCreate(root(), &obj, row.iid, row.pid), errOK);
    // A constant 0 must come from the row, not from a property that is absent.
    EXPECT_GE(PropIsPresent(obj, row.prop), 0);
    // The filler shows which bytes PropGet wrote: bytes beyond the reported size keep it and are
    // masked off below.
    tDWORD value = 0xDEADBEEF;
    tDWORD size = 0;
    ASSERT_GE(PropGet(obj, &size, row.prop, &value, sizeof(value)), 0);
    // A property may be shorter than four bytes. For size 1 the mask is (1 << 8) - 1 = 0xFF, for
    // size 2 it is 0xFFFF. Size 4 needs its own case because shifting a 32-bit value by 32 is
    // undefined.
    tDWORD mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    EXPECT_EQ(value & mask, row.value);
    ObjClose(obj);
  }
}

TEST_F(LoadedModuleTest, ObjectsOfTheModuleCarryTheirComments) {
  // The comment rows hand the host these exact bytes: 8-bit texts for the storage, the
  // container and the restorer, a UTF-16 text for the stream enumerator.
  const std::u16string stream_comment = u"NTFS stream enumerator";
  struct Comment {
    tIID iid;
    tPID pid;
    std::string bytes;
  };
  // The explicit lengths count the terminator: "HV" is 3 bytes, and the empty text is 1. The
  // UTF-16 text has 22 characters, so it takes 2 * 23 = 46 bytes.
  const Comment comments[] = {
      {IID_HV, PID_HV, std::string("HV", 3)},
      {IID_POSIO_SP, PID_HV, std::string("", 1)},
      {IID_HVRESTORER, PID_HV, std::string("HVRestorer", 11)},
      {IID_OBJPTR, PID_NTFS_STREAM_ENUM,
       std::string(reinterpret_cast<const char*>(stream_comment.c_str()),
                   2 * (stream_comment.size() + 1))},
  };
  for (const Comment& c : comments) {
    SCOPED_TRACE(::testing::Message() << "iid " << c.iid);
    hOBJECT obj = nullptr;
    ASSERT_EQ(ObjCreate(root(), &obj, c.iid, c.pid), errOK);
    // The longest expected comment, 46 bytes, fits. A longer one added to the table may need a
    // larger buffer.
    char bytes[64] = {};
    tDWORD size = 0;
    EXPECT_GE(PropGet(obj, &size, PROP_INTERFACE_COMMENT, bytes, sizeof(bytes)), 0);
    // The string is built from the reported size, not up to the first zero, so a missing or extra
    // terminator makes the comparison fail.
    EXPECT_EQ(std::string(bytes, size), c.bytes);
    ObjClose(obj);
  }
}

// The restorer is made with ObjCreateQuick and the enumerator with ObjCreate, so both ways of
// creating an object are checked for the right method table.
TEST_F(LoadedModuleTest, CreatedObjectsGetTheHostSystemTableAndTheirMethods) {
  hOBJECT restorer = nullptr;
  ASSERT_EQ(ObjCreateQuick(root(), &restorer, IID_HVRESTORER, PID_HV), errOK);
  EXPECT_EQ(restorer->vtbl, &HVRestorerMethods());
  EXPECT_EQ(restorer->sys, root()->sys) << "the host replaces the stand-in system table";
  EXPECT_EQ(kernel().ExternalTable(restorer), kSlotForwarderTable);
  ObjClose(restorer);

  hOBJECT enumerator = nullptr;
  ASSERT_EQ(ObjCreate(root(), &enumerator, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  EXPECT_EQ(enumerator->vtbl, &StreamObjPtrMethods());
  ObjClose(enumerator);
}

// The rows are checked in both directions: some values are set as a property and read from the
// object's data, and the enumerator's state is written into the data and read back as a property.
TEST_F(LoadedModuleTest, FieldRowsReadAndWriteTheObjectData) {
  hOBJECT storage = nullptr;
  ASSERT_EQ(ObjCreate(root(), &storage, IID_HV, PID_HV), errOK);
  ASSERT_EQ(PropSetDword(storage, PROP_HV_USER_DWORD, 0xCAFE), errOK);
  EXPECT_EQ(ObjData<HVStorageData>(storage)->m_nUserValue, 0xCAFEu);
  ObjClose(storage);

  hOBJECT container = nullptr;
  ASSERT_EQ(ObjCreate(root(), &container, IID_POSIO_SP, PID_HV), errOK);
  ASSERT_EQ(PropSetDword(container, PROP_OBJECT_TAG, 0x1234), errOK);
  EXPECT_EQ(ObjData<PosIoSpData>(container)->m_nTag, 0x1234u);
  // The pointer starts as a non-null value, so finding null afterwards proves that PropGet wrote
  // it.
  hOBJECT base = reinterpret_cast<hOBJECT>(static_cast<uintptr_t>(1));
  tDWORD size = 0;
  EXPECT_GE(PropGet(container, &size, PROP_BASE_IO, &base, sizeof(base)), 0);
  EXPECT_EQ(base, nullptr);
  EXPECT_LT(PropSet(container, &size, PROP_BASE_IO, &base, sizeof(base)), 0)
      << "PROP_BASE_IO is read-only";
  ObjClose(container);

  hOBJECT enumerator = nullptr;
  ASSERT_EQ(ObjCreate(root(), &enumerator, IID_OBJPTR, PID_NTFS_STREAM_ENUM), errOK);
  ASSERT_EQ(PropSetBool(enumerator, PROP_STREAM_ALLOW_EMPTY, 1), errOK);
  EXPECT_EQ(ObjData<StreamObjPtrData>(enumerator)->m_bAllowEmpty, 1);
  // The state is written straight into the data because its property refuses writes, as the last
  // check shows.
  ObjData<StreamObjPtrData>(enumerator)->m_nState = STATE_AFTER_LAST;
  EXPECT_EQ(PropGetDword(enumerator, PROP_OBJPTR_STATE), STATE_AFTER_LAST);
  EXPECT_LT(PropSetDword(enumerator, PROP_OBJPTR_STATE, STATE_NONE), 0) << "read-only";
  ObjClose(enumerator);
}

}  // namespace
}  // namespace hv
