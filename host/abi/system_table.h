// The system table: the host operations common to every object, in the host's slot order.
// The second word of every handle points at it. Unused slots are reserved; the numbered
// slots are pinned with static_assert. Module code calls these through the inline wrappers
// at the end of this header, never by slot arithmetic.
#pragma once

#include "types.h"

typedef void (*tRESERVED)();

struct SystemTable {
  // 0: read a property into buffer (size bytes); *out_size gets the bytes produced, or the
  // size needed when buffer is null and size 0. A short buffer gives ERR_BUFFER_TOO_SMALL.
  tERROR (*PropGet)(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);
  // 1: a Boolean property; false when it cannot be read.
  tBOOL (*PropGetBool)(hOBJECT obj, tPROPID prop);
  tRESERVED reserved2, reserved3;
  // 4: a 32-bit property; 0 when it cannot be read.
  tDWORD (*PropGetDword)(hOBJECT obj, tPROPID prop);
  // 5: a 64-bit property; 0 when it cannot be read.
  tQWORD (*PropGetQword)(hOBJECT obj, tPROPID prop);
  // 6: write a property from buffer (size bytes); *out_size gets the bytes consumed.
  tERROR (*PropSet)(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size);
  // 7: write a Boolean property.
  tERROR (*PropSetBool)(hOBJECT obj, tPROPID prop, tBOOL value);
  tRESERVED reserved8, reserved9;
  // 10: write a 32-bit property.
  tERROR (*PropSetDword)(hOBJECT obj, tPROPID prop, tDWORD value);
  tRESERVED reserved11;
  // 12: remove a dynamic property of the object.
  tERROR (*PropDelete)(hOBJECT obj, tPROPID prop);
  tRESERVED reserved13, reserved14;
  // 15: the parent of obj; with iid not 0, the nearest ancestor of that interface. Null at the top.
  hOBJECT (*ObjGetParent)(hOBJECT obj, tIID iid);
  tRESERVED reserved16, reserved17, reserved18;
  // 19: create an unfinished child of obj; the creator sets properties, then ObjCreateDone.
  tERROR (*ObjCreate)(hOBJECT obj, hOBJECT* out, tIID iid, tPID pid, tDWORD subtype);
  // 20: finish the creation of obj (runs its ObjectInitDone). On failure obj stays unfinished
  // and its creator closes it.
  tERROR (*ObjCreateDone)(hOBJECT obj);
  // 21: 0 when target is a live object of interface iid and plug-in pid (0: any), else negative.
  tERROR (*ObjCheck)(hOBJECT obj, hOBJECT target, tIID iid, tPID pid, tDWORD subtype, tDWORD flags);
  tRESERVED reserved22;
  // 23: close obj: pre-close, then its children, then close; its memory and handlers go too.
  tERROR (*ObjClose)(hOBJECT obj);
  tRESERVED reserved24, reserved25, reserved26, reserved27;
  // 28: send a message from obj to the handlers registered for obj or one of its ancestors.
  // size SIZE_RECORD marks buffer as a SerializableRecord. The first failing answer stops the
  // delivery and is returned.
  tERROR (*MsgSend)(hOBJECT obj, tDWORD msg_cls, tDWORD msg_id, void* ctx, void* buffer,
                    tDWORD size);
  // 29: obj receives (its MsgReceive slot) messages of msg_cls sent by interest or its descendants.
  tERROR (*MsgHandlerRegister)(hOBJECT obj, tDWORD msg_cls, tDWORD flags, hOBJECT interest,
                               tDWORD r0, tDWORD r1, tDWORD r2, tDWORD r3);
  tRESERVED reserved30_44[15];
  // 45: ObjCreate and ObjCreateDone in one; on failure nothing is left and *out is null.
  tERROR (*ObjCreateQuick)(hOBJECT obj, hOBJECT* out, tIID iid, tPID pid, tDWORD subtype);
  tRESERVED reserved46_51[6];
  // 52: a memory block owned by obj (freed at the latest when obj closes).
  tERROR (*MemAlloc)(hOBJECT obj, void** out, tDWORD size);
  // 53: resize a block of obj; a null old block allocates. On failure *out is unchanged.
  tERROR (*MemRealloc)(hOBJECT obj, void** out, void* old, tDWORD size);
  // 54: free a block of obj (null is fine).
  tERROR (*MemFree)(hOBJECT obj, void* block);
  tRESERVED reserved55, reserved56;
  // 57: a text property in code page cp, with its terminator; sizes in bytes.
  tERROR (*PropGetStr)(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size,
                       tCODEPAGE cp);
  // 58: write a text property from code page cp; size 0 reads up to the terminator.
  tERROR (*PropSetStr)(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size,
                       tCODEPAGE cp);
  tRESERVED reserved59;
  // 60: 0 when obj serves the property (a table row or a dynamic value), negative if absent.
  tERROR (*PropIsPresent)(hOBJECT obj, tPROPID prop);
  tRESERVED reserved61_138[78];
  // 139: a property marked 0x10 is still to be supplied (flag 1) or no longer needed (flag 0).
  tERROR (*PropRequired)(hOBJECT obj, tPROPID prop, tDWORD flag);
};

#define HV_SLOT(field, n) \
  static_assert(offsetof(SystemTable, field) == (n) * sizeof(void*), #field " is slot " #n)
HV_SLOT(PropGet, 0);
HV_SLOT(PropGetBool, 1);
HV_SLOT(PropGetDword, 4);
HV_SLOT(PropGetQword, 5);
HV_SLOT(PropSet, 6);
HV_SLOT(PropSetBool, 7);
HV_SLOT(PropSetDword, 10);
HV_SLOT(PropDelete, 12);
HV_SLOT(ObjGetParent, 15);
HV_SLOT(ObjCreate, 19);
HV_SLOT(ObjCreateDone, 20);
HV_SLOT(ObjCheck, 21);
HV_SLOT(ObjClose, 23);
HV_SLOT(MsgSend, 28);
HV_SLOT(MsgHandlerRegister, 29);
HV_SLOT(ObjCreateQuick, 45);
HV_SLOT(MemAlloc, 52);
HV_SLOT(MemRealloc, 53);
HV_SLOT(MemFree, 54);
HV_SLOT(PropGetStr, 57);
HV_SLOT(PropSetStr, 58);
HV_SLOT(PropIsPresent, 60);
HV_SLOT(PropRequired, 139);
static_assert(sizeof(SystemTable) == 140 * sizeof(void*), "the system table has 140 slots");
#undef HV_SLOT

// Inline wrappers: module and kernel code reads PropGetDword(obj, PROP_ATTRIBUTES).
inline tERROR PropGet(hOBJECT o, tDWORD* out, tPROPID p, void* b, tDWORD s) {
  return o->sys->PropGet(o, out, p, b, s);
}
inline tBOOL PropGetBool(hOBJECT o, tPROPID p) { return o->sys->PropGetBool(o, p); }
inline tDWORD PropGetDword(hOBJECT o, tPROPID p) { return o->sys->PropGetDword(o, p); }
inline tQWORD PropGetQword(hOBJECT o, tPROPID p) { return o->sys->PropGetQword(o, p); }
inline tERROR PropSet(hOBJECT o, tDWORD* out, tPROPID p, const void* b, tDWORD s) {
  return o->sys->PropSet(o, out, p, b, s);
}
inline tERROR PropSetBool(hOBJECT o, tPROPID p, tBOOL v) { return o->sys->PropSetBool(o, p, v); }
inline tERROR PropSetDword(hOBJECT o, tPROPID p, tDWORD v) { return o->sys->PropSetDword(o, p, v); }
inline tERROR PropDelete(hOBJECT o, tPROPID p) { return o->sys->PropDelete(o, p); }
inline hOBJECT ObjGetParent(hOBJECT o, tIID iid = 0) { return o->sys->ObjGetParent(o, iid); }
inline tERROR ObjCreate(hOBJECT o, hOBJECT* out, tIID iid, tPID pid, tDWORD sub = 0) {
  return o->sys->ObjCreate(o, out, iid, pid, sub);
}
inline tERROR ObjCreateDone(hOBJECT o) { return o->sys->ObjCreateDone(o); }
inline tERROR ObjCheck(hOBJECT o, hOBJECT t, tIID iid, tPID pid, tDWORD sub = 0, tDWORD fl = 0) {
  return o->sys->ObjCheck(o, t, iid, pid, sub, fl);
}
inline tERROR ObjClose(hOBJECT o) { return o->sys->ObjClose(o); }
inline tERROR MsgSend(hOBJECT o, tDWORD cls, tDWORD id, void* ctx, void* b, tDWORD s) {
  return o->sys->MsgSend(o, cls, id, ctx, b, s);
}
inline tERROR MsgHandlerRegister(hOBJECT o, tDWORD cls, tDWORD fl, hOBJECT interest) {
  return o->sys->MsgHandlerRegister(o, cls, fl, interest, 0, 0, 0, 0);
}
inline tERROR ObjCreateQuick(hOBJECT o, hOBJECT* out, tIID iid, tPID pid, tDWORD sub = 0) {
  return o->sys->ObjCreateQuick(o, out, iid, pid, sub);
}
inline tERROR MemAlloc(hOBJECT o, void** out, tDWORD s) { return o->sys->MemAlloc(o, out, s); }
inline tERROR MemRealloc(hOBJECT o, void** out, void* old, tDWORD s) {
  return o->sys->MemRealloc(o, out, old, s);
}
inline tERROR MemFree(hOBJECT o, void* b) { return o->sys->MemFree(o, b); }
inline tERROR PropGetStr(hOBJECT o, tDWORD* out, tPROPID p, void* b, tDWORD s, tCODEPAGE cp) {
  return o->sys->PropGetStr(o, out, p, b, s, cp);
}
inline tERROR PropSetStr(hOBJECT o, tDWORD* out, tPROPID p, const void* b, tDWORD s, tCODEPAGE cp) {
  return o->sys->PropSetStr(o, out, p, b, s, cp);
}
inline tERROR PropIsPresent(hOBJECT o, tPROPID p) { return o->sys->PropIsPresent(o, p); }
inline tERROR PropRequired(hOBJECT o, tPROPID p, tDWORD flag) {
  return o->sys->PropRequired(o, p, flag);
}
