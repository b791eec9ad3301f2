// A small module for the loader's tests: its ModuleEntry registers one interface whose
// objects answer PROP_OBJECT_TAG with a constant, through the root's RegisterInterface.
#include "host/abi/abi.h"

namespace {

constexpr tIID kIid = 0x7501;
constexpr tPID kPid = 0x7502;

const PropertyRow kRows[] = {{PROP_OBJECT_TAG, 0x600D, 4, pfCONST, nullptr, nullptr}};

}  // namespace

extern "C" __attribute__((visibility("default"))) tBOOL ModuleEntry(hOBJECT root, tDWORD reason,
                                                                    tERROR* result) {
  if (reason != REASON_REGISTER) return 1;
  *result = Root(root)->RegisterInterface(root, kIid, kPid, 0, 4, 100, nullptr, 0, nullptr, 0,
                                          kRows, 1, 8, 0);
  return *result == errOK ? 1 : 0;
}
