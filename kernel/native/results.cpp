// Texts of targets (results.h).

#include "kernel/native/results.h"

#include <algorithm>

#include "kernel/kernel_state.h"

namespace hv::kernel::native {

tERROR TargetText(hOBJECT target, std::string* out) {
  if (target == nullptr) return ERR_INVALID_PARAMETER;
  if (Lookup(target) == nullptr) return ERR_OBJECT_NOT_FOUND;
  if (HV_SUCCEEDED(ObjCheck(target, target, IID_STRING, PID_ANY))) {
    return StringObjectText(target, out) ? errOK : ERR_INVALID_PARAMETER;
  }
  // Most names fit the first buffer, so one call reads them; a longer one is read again at
  // the size that call reported (which may grow meanwhile: a few tries).
  std::string buf(512, '\0');
  tERROR e = ERR_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < 4 && e == ERR_BUFFER_TOO_SMALL; ++attempt) {
    tDWORD got = 0;
    e = PropGetStr(target, &got, PROP_FULL_NAME, buf.data(), static_cast<tDWORD>(buf.size()),
                   CP_NARROW);
    if (HV_SUCCEEDED(e)) {
      buf.resize(std::min<size_t>(got, buf.size()));
      while (!buf.empty() && buf.back() == '\0') buf.pop_back();
      *out = std::move(buf);
      return e;
    }
    if (e != ERR_BUFFER_TOO_SMALL || got <= buf.size()) return e;
    buf.assign(got, '\0');
  }
  return e;
}

}  // namespace hv::kernel::native
