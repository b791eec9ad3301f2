/*
 * Ties the lifetime of host objects to a scope and copies text between a host string and a bound
 * buffer. PositionObjPtrOn uses such a string to hand an object's name to an enumerator.
 */
#include "host/obj_ref.h"

#include "host/module_state.h"

namespace hv {

void ObjRef::Release() {
  if (m_bOwned && m_hObj != nullptr) ObjClose(m_hObj);
  // Makes a second release harmless, such as the destructor's after an explicit one.
  m_hObj = nullptr;
}

tERROR StringObjRef::Create() {
  if (m_hObj != nullptr) return ERR_ALREADY_EXISTS;
  hOBJECT root = RootObject();
  if (root == nullptr) return ERR_NOT_READY;
  tERROR result = ObjCreateQuick(root, &m_hObj, IID_STRING, PID_ANY, 0);
  if (HV_FAILED(result)) {
    m_hObj = nullptr;
    return result;
  }
  // If this store fails, the new object stays held until Release.
  if (m_pBound != nullptr) result = m_pBound->StoreToStringObj(m_hObj);
  return result;
}

void StringObjRef::Release() {
  if (m_pBound != nullptr && m_hObj != nullptr) m_pBound->LoadFromStringObj(m_hObj);
  ObjRef::Release();
}

tERROR PositionObjPtrOn(hOBJECT objptr, hOBJECT object) {
  if (objptr == nullptr || object == nullptr) return ERR_INVALID_PARAMETER;
  StringObjRef name(true, nullptr);
  tERROR result = name.Create();
  if (HV_FAILED(result)) return result;
  hOBJECT s = name.m_hObj;
  result = Str(s)->ImportFromProp(s, nullptr, object, PROP_NAME);
  if (HV_SUCCEEDED(result))
    result = Str(s)->ExportToProp(s, nullptr, STR_RANGE_ALL, objptr, PROP_MASK);
  if (HV_SUCCEEDED(result)) result = PtrChangeTo(objptr, object);
  name.Release();
  return result;
}

}  // namespace hv
