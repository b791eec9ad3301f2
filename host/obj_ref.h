// Scoped references to host objects, and PositionObjPtrOn, which makes an ObjPtr's current
// item the file of a given object.
#pragma once

#include "host/abi/abi.h"
#include "host/wide_string.h"

namespace hv {

// A host object handle and whether releasing the reference closes the object. Released on
// every path out of its scope.
struct ObjRef {
  hOBJECT m_hObj = nullptr;
  tBOOL8 m_bOwned = 0;

  ObjRef() = default;
  ObjRef(hOBJECT obj, bool owned) : m_hObj(obj), m_bOwned(owned ? 1 : 0) {}
  ~ObjRef() { Release(); }
  ObjRef(const ObjRef&) = delete;
  ObjRef& operator=(const ObjRef&) = delete;

  // Closes the object if the reference owns it and holds one; the handle becomes null.
  void Release();
};

// An ObjRef on a host string object, optionally bound to a WideString: the string object is
// filled from the bound buffer when it is created, and the buffer is filled back from the
// string object when the reference is released.
struct StringObjRef : ObjRef {
  WideString* m_pBound = nullptr;

  StringObjRef(bool owned, WideString* bound) : ObjRef(nullptr, owned), m_pBound(bound) {}
  ~StringObjRef() { Release(); }

  // Creates the string object (ObjCreateQuick on the root object) and, with a bound buffer,
  // stores the buffer's text into it; returns the first failure. ERR_ALREADY_EXISTS, the
  // reference unchanged, if it already holds an object; ERR_NOT_READY without a root object.
  tERROR Create();

  // With a bound buffer and a string object held, loads the string's text back into the
  // buffer (its result is not used); then releases the ObjRef. A reference that holds no
  // object leaves the bound buffer alone, so a second release (or a failed Create) never
  // wipes it.
  void Release();
};

// Makes the current item of objptr (an IID_OBJPTR the caller created) the file of object:
// object's PROP_NAME goes through a temporary string object into objptr's PROP_MASK, then
// objptr's ChangeTo(object). The first failing step's code is returned and no later step
// runs; the temporary string object is closed on every path. ERR_INVALID_PARAMETER if
// either handle is null.
tERROR PositionObjPtrOn(hOBJECT objptr, hOBJECT object);

}  // namespace hv
