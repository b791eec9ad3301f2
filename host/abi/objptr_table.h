// The enumerator interface (IID_OBJPTR): walks the items of a container of items (the
// entries of a folder, the named streams of a file) and acts on the current one.
#pragma once

#include "types.h"

struct ObjPtrTable {
  // 0: an IO on the current item, or on the item named by name (a string object); a child
  // of the enumerator, closed by the caller.
  tERROR (*CreateIO)(hOBJECT ptr, hOBJECT* out, hOBJECT name, tDWORD access, tDWORD open);
  // 1: copy the current item to target (an IO, an ObjPtr or a string holding a name).
  tERROR (*Copy)(hOBJECT ptr, hOBJECT target, tBOOL replace);
  // 2: move the current item to target.
  tERROR (*Rename)(hOBJECT ptr, hOBJECT target, tBOOL replace);
  // 3: remove the current item.
  tERROR (*Delete)(hOBJECT ptr);
  // 4: read the items again and stand before the first (argument 0).
  tERROR (*Reset)(hOBJECT ptr, tBOOL arg);
  // 5: a new enumerator over the same items, standing where this one stands.
  tERROR (*Clone)(hOBJECT ptr, hOBJECT* out);
  // 6: step to the next item; ERR_END_OF_LIST (or the host's failure) past the last.
  tERROR (*Next)(hOBJECT ptr);
  // 7: to the enclosing level.
  tERROR (*StepUp)(hOBJECT ptr);
  // 8: into the current item (a folder).
  tERROR (*StepDown)(hOBJECT ptr);
  // 9: make target (a string holding a path or name, or an object) the current item.
  tERROR (*ChangeTo)(hOBJECT ptr, hOBJECT target);
};

inline const ObjPtrTable* ObjPtr(hOBJECT o) { return static_cast<const ObjPtrTable*>(o->vtbl); }
inline tERROR PtrCreateIO(hOBJECT o, hOBJECT* out, hOBJECT name, tDWORD access, tDWORD open) {
  return ObjPtr(o)->CreateIO(o, out, name, access, open);
}
inline tERROR PtrCopy(hOBJECT o, hOBJECT t, tBOOL r) { return ObjPtr(o)->Copy(o, t, r); }
inline tERROR PtrRename(hOBJECT o, hOBJECT t, tBOOL r) { return ObjPtr(o)->Rename(o, t, r); }
inline tERROR PtrDelete(hOBJECT o) { return ObjPtr(o)->Delete(o); }
inline tERROR PtrReset(hOBJECT o) { return ObjPtr(o)->Reset(o, 0); }
inline tERROR PtrClone(hOBJECT o, hOBJECT* out) { return ObjPtr(o)->Clone(o, out); }
inline tERROR PtrNext(hOBJECT o) { return ObjPtr(o)->Next(o); }
inline tERROR PtrStepUp(hOBJECT o) { return ObjPtr(o)->StepUp(o); }
inline tERROR PtrStepDown(hOBJECT o) { return ObjPtr(o)->StepDown(o); }
inline tERROR PtrChangeTo(hOBJECT o, hOBJECT t) { return ObjPtr(o)->ChangeTo(o, t); }
