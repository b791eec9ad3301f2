// Registration of the stream enumerator: internal table, external table of its own routines,
// property rows and object data size.
#include "streams/stream_objptr.h"

#include <cstddef>

#include "host/registration.h"
#include "host/trace.h"

namespace hv {
namespace {

#define HV_NOT_YET(member) NotImplementedYet<decltype(ObjPtrTable::member)>::Run

// The enumerator's routines are not written yet: each of the ten ObjPtr operations is held
// by a routine that returns ERR_NOT_IMPLEMENTED until then.
const ObjPtrTable kMethods = {
    HV_NOT_YET(CreateIO), HV_NOT_YET(Copy),     HV_NOT_YET(Rename), HV_NOT_YET(Delete),
    HV_NOT_YET(Reset),    HV_NOT_YET(Clone),    HV_NOT_YET(Next),   HV_NOT_YET(StepUp),
    HV_NOT_YET(StepDown), HV_NOT_YET(ChangeTo),
};

#undef HV_NOT_YET

// ObjectProbe, ObjectInit, ObjectInitDone and ObjectClose join when they are written. The
// enumerator has no ObjectNew: the host installs the external table as its interface table.
const InternalTable kInternal = {};

const char16_t kComment[] = u"NTFS stream enumerator";
const char16_t kEmptyPath[] = u"";

// The rows served by constants and plain fields. The rows with routines (PROP_NAME,
// PROP_FULL_NAME, PROP_BASE_IO, PROP_MASK, PROP_SIZE, PROP_SIZE_Q, PROP_ATTRIBUTES,
// PROP_STREAM_FILE_NAME) join, in their places, with those routines.
const PropertyRow kRows[] = {
    ConstRow(PROP_INTERFACE_VERSION, 1, 4),
    ConstBytesRow(PROP_INTERFACE_COMMENT, kComment, sizeof(kComment)),
    FieldRow(PROP_OBJECT_TAG, offsetof(StreamObjPtrData, m_nTag), sizeof(tDWORD),
             pfFIELD | pfFIELD_WRITE),
    ConstBytesRow(PROP_PATH, kEmptyPath, sizeof(kEmptyPath)),
    ConstRow(PROP_FEATURE_MASK, 0x7FF, 4),
    ConstRow(pgOBJECT_DELETE_ON_CLOSE, 0, 4),
    FieldRow(PROP_OBJPTR_STATE, offsetof(StreamObjPtrData, m_nState), sizeof(tDWORD), pfFIELD),
    FieldRow(PROP_STREAM_LAST_ERROR, offsetof(StreamObjPtrData, m_nLastError), sizeof(tDWORD),
             pfFIELD),
    FieldRow(PROP_STREAM_RESERVED, offsetof(StreamObjPtrData, m_nReserved), sizeof(tDWORD),
             pfFIELD),
    FieldRow(PROP_STREAM_ALLOW_EMPTY, offsetof(StreamObjPtrData, m_bAllowEmpty), sizeof(tBOOL),
             pfFIELD | pfFIELD_WRITE | pfAT_CREATION),
    FieldRow(PROP_STREAM_COUNT, offsetof(StreamObjPtrData, m_nStreamCount), sizeof(tDWORD),
             pfFIELD),
    ConstRow(PROP_CODEPAGE, CP_UNICODE, 4),
};

static_assert(sizeof(kComment) == 46, "the comment is 23 UTF-16 units");

}  // namespace

const InternalTable& StreamObjPtrInternalTable() { return kInternal; }
const ObjPtrTable& StreamObjPtrMethods() { return kMethods; }

tERROR RegisterStreamObjPtr(hOBJECT root) {
  tERROR result = RegisterModuleInterface(root, IID_OBJPTR, PID_NTFS_STREAM_ENUM, &kInternal,
                                          &kMethods, 10, kRows, sizeof(kRows) / sizeof(kRows[0]),
                                          sizeof(StreamObjPtrData));
  if (HV_FAILED(result))
    Trace(root, kTraceRegistration, "ObjPtr(IID_OBJPTR) registered [error=0x%08x]",
          static_cast<tDWORD>(result));
  return result;
}

}  // namespace hv
