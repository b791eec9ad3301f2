// MsgReceive: the object-life messages of the storage's children (its containers) become
// messages of the storage's own class.
#include "host/trace.h"
#include "storage/object_file_name.h"
#include "storage/storage_event_record.h"
#include "storage/storage_object.h"

namespace hv {

tERROR StorageMsgReceive(hOBJECT obj, tDWORD msg_cls, tDWORD msg_id, hOBJECT sender, void*, void*,
                         void* buffer, tDWORD size) {
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  Trace(obj, kTraceEnterLeave, "hv\tEnter HVStorage::MsgReceive, cls_id = %u, msg_id = %u", msg_cls,
        msg_id);
  // Stays errOK for any other message class, for which nothing is sent.
  tERROR result = errOK;
  if (msg_cls == msgcls_OBJECT_LIFE) {
    // Declared outside the inner block because buffer may point into its record, which has to live
    // until MsgSend returns.
    ScopedStorageEvent event(0, errOK);
    tQWORD id = 0;
    // The name is parsed only for a deletion without a payload; an existing payload is passed on
    // untouched. If the name gives no identifier, the message still goes out, with its empty
    // buffer.
    if (msg_id == msg_OBJECT_DELETING && buffer == nullptr && sender != nullptr &&
        HV_SUCCEEDED(ParseObjectFileName(sender, &id))) {
      event.record()->id = id;
      buffer = event.record();
      size = SIZE_RECORD;
    }
    result = MsgSend(obj, msgcls_HV_STORAGE, msg_id, sender, buffer, size);
  }
  Trace(obj, kTraceEnterLeave,
        "hv\tLeave HVStorage::MsgReceive, cls_id = %u, msg_id = %u, res = %terr", msg_cls, msg_id,
        result);
  return result;
}

}  // namespace hv
