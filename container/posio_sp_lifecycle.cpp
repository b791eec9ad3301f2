// The life of a PosIO_SP object: its underlying IO from creation to close, the hidden
// attribute that marks the container file while it is open for writing, and the messages
// it passes on and sends.
#include <cstring>

#include "container/posio_sp_internal.h"
#include "host/obj_ref.h"
#include "host/trace.h"

namespace hv::container {

tERROR SetFileHidden(hOBJECT obj, bool hidden) {
  hOBJECT enumerator = nullptr;
  tERROR result = ObjCreateQuick(obj, &enumerator, IID_OBJPTR, PID_NATIVE_IO, 0);
  if (HV_FAILED(result)) return result;
  ObjRef holder(enumerator, true);
  result = PositionObjPtrOn(enumerator, obj);
  if (HV_FAILED(result)) return result;
  // The attributes are read with their result: writing back a value that could not be read
  // would wipe the file's other attributes.
  tDWORD attributes = 0;
  result = PropGet(enumerator, nullptr, PROP_ATTRIBUTES, &attributes, sizeof(attributes));
  if (HV_FAILED(result)) return result;
  attributes = hidden ? (attributes | FILE_ATTR_HIDDEN) : (attributes & ~FILE_ATTR_HIDDEN);
  return PropSetDword(enumerator, PROP_ATTRIBUTES, attributes);
}

tERROR UpdateHiddenAttribute(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  if (d->m_hHashedIO == nullptr) return ERR_NOT_INITIALIZED;
  tBOOL writable = (PropGetDword(d->m_hHashedIO, PROP_ACCESS_MODE) & ACCESS_WRITE) != 0 ? 1 : 0;
  if (writable == d->m_bWritable) return errOK;
  d->m_bWritable = writable;
  return SetFileHidden(obj, writable != 0);
}

tERROR ObjectInit(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  hOBJECT io = nullptr;
  tERROR result = ObjCreate(obj, &io, IID_IO, PID_NATIVE_IO, 0);
  if (HV_FAILED(result)) io = nullptr;
  d->m_hHashedIO = io;
  if (HV_SUCCEEDED(result)) result = PropSetBool(io, PROP_NATIVE_CONTAINER_FLAG, 1);
  d->m_nScrambleMode = SCRAMBLE_NONE;
  d->m_hOwnedIO = d->m_hHashedIO;
  return result;
}

tERROR ObjectInitDone(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  tERROR r;
  if (d->m_hHashedIO != nullptr && d->m_hHashedIO == d->m_hOwnedIO) {
    r = ObjCreateDone(d->m_hHashedIO);
  } else {
    // The creator put an IO of its own into PROP_HASHED_IO: the unopened native IO goes, and
    // the creator's IO is never closed here.
    if (d->m_hOwnedIO != nullptr) ObjClose(d->m_hOwnedIO);
    d->m_hOwnedIO = nullptr;
    if (d->m_hHashedIO == nullptr) {
      r = ERR_NOT_INITIALIZED;
    } else {
      r = ObjCheck(obj, d->m_hHashedIO, IID_IO, PID_ANY) < 0 ? ERR_INVALID_PARAMETER : errOK;
      if (HV_FAILED(r)) d->m_hHashedIO = nullptr;  // never call into what is not an IO
    }
  }
  if (HV_FAILED(r)) return r;  // no file of ours is open: its attributes are not ours to touch
  r = MsgHandlerRegister(obj, msgcls_IO_NOTIFY, 0, d->m_hHashedIO);
  UpdateHiddenAttribute(obj);  // a container open for writing is hidden from now on
  if (HV_SUCCEEDED(r)) r = LoadHeader(obj);
  // A file this open created holds nothing yet: a container that failed to open must not
  // leave it behind, where it would look like a stored object that cannot be read.
  if (HV_FAILED(r) && d->m_hHashedIO == d->m_hOwnedIO) {
    const tDWORD disposition = PropGetDword(d->m_hHashedIO, PROP_OPEN_MODE) & OPEN_DISPOSITION_MASK;
    if (disposition == OPEN_CREATE_NEW || disposition == 6)
      PropSetBool(d->m_hHashedIO, pgOBJECT_DELETE_ON_CLOSE, 1);
  }
  // A container that did not open was never there for anyone: a header half read by a failed
  // read must not make it look opened to the close.
  if (HV_FAILED(r)) std::memset(&d->m_Header, 0, sizeof(d->m_Header));
  return r;
}

tERROR ObjectPreClose(hOBJECT obj) {
  PosIoSpData* d = Data(obj);
  tERROR r = errOK;
  if (d->m_bWritable) {
    if (d->m_bDirty) Self(obj)->Flush(obj);  // a failure is traced by Flush
    r = SetFileHidden(obj, false);
  }
  FreeNamedPropIndex(obj);
  if (d->m_pKey != nullptr) {
    MemFree(obj, d->m_pKey);
    d->m_pKey = nullptr;
    d->m_nKeyLength = 0;
  }
  // Only a container that opened announces its end: the file of one that never opened (a new
  // file removed again, or another's file it did not get) was no object of its listeners'.
  const bool opened = HeaderLoaded(d);
  if (opened && d->m_hHashedIO != nullptr &&
      PropGetBool(d->m_hHashedIO, pgOBJECT_DELETE_ON_CLOSE)) {
    MsgSend(obj, msgcls_OBJECT_LIFE, msg_OBJECT_DELETING, nullptr, nullptr, 0);
    d->m_bModified = 1;
  }
  if (d->m_hHashedIO != nullptr && d->m_hHashedIO == d->m_hOwnedIO) {
    ObjClose(d->m_hHashedIO);  // the native IO removes the file now if it was asked to
    d->m_hOwnedIO = nullptr;
    d->m_hHashedIO = nullptr;
  }
  if (opened && d->m_bModified)
    MsgSend(obj, msgcls_OBJECT_LIFE, msg_OBJECT_CHANGED, nullptr, nullptr, 0);
  return r;
}

tERROR MsgReceive(hOBJECT obj, tDWORD msg_cls, tDWORD msg_id, hOBJECT sender, void* ctx,
                  void* /*further*/, void* buffer, tDWORD size) {
  Trace(obj, kTraceEnterLeave, "hv\tEnter PosIO_SP::MsgReceive, cls_id = %u, msg_id = %u", msg_cls,
        msg_id);
  PosIoSpData* d = Data(obj);
  tERROR res = errOK;
  if (msg_cls == msgcls_IO_NOTIFY && sender != nullptr && sender == d->m_hHashedIO &&
      (msg_id == msg_IO_NOTIFY_WRITTEN || msg_id == msg_IO_NOTIFY_SIZE)) {
    res = MsgSend(obj, msgcls_IO_NOTIFY, msg_id, ctx, buffer, size);
  }
  Trace(obj, kTraceEnterLeave,
        "hv\tLeave PosIO_SP::MsgReceive, cls_id = %u, msg_id = %u, res = %terr", msg_cls, msg_id,
        res);
  return res;
}

}  // namespace hv::container
