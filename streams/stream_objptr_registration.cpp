// Registration of the stream enumerator: internal table, external table of its own routines,
// property rows and object data size.
#include <cstddef>

#include "host/registration.h"
#include "host/trace.h"
#include "streams/stream_objptr.h"
#include "streams/stream_objptr_internal.h"

namespace hv {
namespace {

// The ObjPtr operations, in slot order; the host installs this table as the object's
// interface table, since the enumerator has no ObjectNew.
const ObjPtrTable kMethods = {
    streams::CreateIO, streams::Copy, streams::Rename, streams::Delete,   streams::Reset,
    streams::Clone,    streams::Next, streams::StepUp, streams::StepDown, streams::ChangeTo,
};

// ObjectProbe, ObjectInit, ObjectInitDone and ObjectClose; the other slots stay empty.
const InternalTable kInternal = {
    streams::ObjectProbe,
    nullptr,
    streams::ObjectInit,
    streams::ObjectInitDone,
    nullptr,
    nullptr,
    streams::ObjectClose,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The property row takes its size from sizeof, so the terminator counts: 22 characters and one NUL
// make 23 units, or 46 bytes.
const char16_t kComment[] = u"NTFS stream enumerator";
const char16_t kEmptyPath[] = u"";

// A field row with this flag set lets the host read the field in place but not write it. PROP_MASK
// also names a set routine, so an attempt to set it is answered there.
constexpr tDWORD kFieldReadOnly = pfFIELD;
constexpr tDWORD kFieldReadWrite = pfFIELD | pfFIELD_WRITE;

// The twenty rows, in this order. PROP_BASE_IO holds a handle, which is pointer-sized.
const PropertyRow kRows[] = {
    ConstRow(PROP_INTERFACE_VERSION, 1, 4),
    ConstBytesRow(PROP_INTERFACE_COMMENT, kComment, sizeof(kComment)),
    FieldRow(PROP_OBJECT_TAG, offsetof(StreamObjPtrData, m_nTag), sizeof(tDWORD), kFieldReadWrite),
    RoutineRow(PROP_NAME, 0, streams::GetCurrentName, nullptr),
    ConstBytesRow(PROP_PATH, kEmptyPath, sizeof(kEmptyPath)),
    RoutineRow(PROP_FULL_NAME, 0, streams::GetCurrentName, nullptr),
    ConstRow(PROP_FEATURE_MASK, 0x7FF, 4),
    FieldRow(PROP_BASE_IO, offsetof(StreamObjPtrData, m_hBaseIo), sizeof(hOBJECT),
             pfFIELD | pfAT_CREATION, streams::SetBaseIo),
    ConstRow(pgOBJECT_DELETE_ON_CLOSE, 0, 4),
    FieldRow(PROP_MASK, offsetof(StreamObjPtrData, m_szMask), sizeof(StreamObjPtrData::m_szMask),
             kFieldReadOnly, streams::SetMask),
    FieldRow(PROP_OBJPTR_STATE, offsetof(StreamObjPtrData, m_nState), sizeof(tDWORD),
             kFieldReadOnly),
    RoutineRow(PROP_SIZE, 0, streams::GetSize32, nullptr),
    RoutineRow(PROP_SIZE_Q, 0, streams::GetSize64, nullptr),
    RoutineRow(PROP_ATTRIBUTES, 0, streams::GetAttributes, nullptr),
    RoutineRow(PROP_STREAM_FILE_NAME, pfREQUIRED | pfAT_CREATION, streams::GetFileName,
               streams::SetFileName),
    FieldRow(PROP_STREAM_LAST_ERROR, offsetof(StreamObjPtrData, m_nLastError), sizeof(tDWORD),
             kFieldReadOnly),
    FieldRow(PROP_STREAM_RESERVED, offsetof(StreamObjPtrData, m_nReserved), sizeof(tDWORD),
             kFieldReadOnly),
    FieldRow(PROP_STREAM_ALLOW_EMPTY, offsetof(StreamObjPtrData, m_bAllowEmpty), sizeof(tBOOL),
             kFieldReadWrite | pfAT_CREATION),
    FieldRow(PROP_STREAM_COUNT, offsetof(StreamObjPtrData, m_nStreamCount), sizeof(tDWORD),
             kFieldReadOnly),
    ConstRow(PROP_CODEPAGE, CP_UNICODE, 4),
};

// Changing the text changes the size the host reports for the property; this stops the build until
// the new size is confirmed here.
static_assert(sizeof(kComment) == 46, "the comment is 23 UTF-16 units");
// The row count handed to the host is computed from the array, so an added or dropped row would
// otherwise go through unnoticed.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 20, "the enumerator has twenty property rows");
// The PROP_MASK row exposes the whole field, 260 units of 2 bytes, so its size is part of what
// callers see.
static_assert(sizeof(StreamObjPtrData::m_szMask) == 520, "the mask is 260 UTF-16 units");

}  // namespace

// Both accessors return references to the same static tables that registration hands to the host,
// so they stay valid for the life of the module.
const InternalTable& StreamObjPtrInternalTable() { return kInternal; }
const ObjPtrTable& StreamObjPtrMethods() { return kMethods; }

// The literal 10 is the number of entries in kMethods and must change together with it, since a
// bare pointer carries no length. The last argument sets how much object data the host provides,
// so new fields in StreamObjPtrData are covered by sizeof.
tERROR RegisterStreamObjPtr(hOBJECT root) {
  tERROR result =
      RegisterModuleInterface(root, IID_OBJPTR, PID_NTFS_STREAM_ENUM, &kInternal, &kMethods, 10,
                              kRows, sizeof(kRows) / sizeof(kRows[0]), sizeof(StreamObjPtrData));
  // Tracing does not change the outcome: the caller gets the registration's own code, failure or
  // not.
  if (HV_FAILED(result))
    Trace(root, kTraceRegistration, "ObjPtr(IID_OBJPTR) registered [error=0x%08x]",
          static_cast<tDWORD>(result));
  return result;
}

}  // namespace hv
