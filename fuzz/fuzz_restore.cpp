// Fuzz target: restoring a container file of any bytes into a scratch folder. The container
// is opened as the storage opens it for a restore (read-only) and restored to a target of
// the caller's inside the scratch folder; the first input byte chooses whether an existing
// file there may be replaced. Whatever the bytes, the restore ends with a result code,
// nothing appears in the scratch folder but the container, the target and its stream
// sidecar, and nothing is left alive.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_env.h"
#include "restorer/hv_restorer.h"

using namespace hv;
using namespace hv::fuzz;

namespace {

std::u16string Utf16(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hOBJECT root = Root();
  if (size == 0) return 0;
  const bool replace = (data[0] & 1) != 0;
  ClearScratch();
  std::string container_path = WriteScratchFile("c.zrq", data + 1, size - 1);
  std::string target = Scratch() + "/restored";
  if (replace) {
    const uint8_t old[] = {'o', 'l', 'd'};
    WriteScratchFile("restored", old, sizeof(old));
  }

  hOBJECT restorer = nullptr;
  Require(HV_SUCCEEDED(ObjCreateQuick(root, &restorer, IID_HVRESTORER, PID_HV, 0)), "no restorer");
  hOBJECT c = OpenStoredContainer(root, container_path, false);
  if (c != nullptr) {
    std::u16string target16 = Utf16(target);
    ObjTable<HVRestorerTable>(restorer)->RestoreObject(restorer, c, target16.c_str(),
                                                       replace ? 1 : 0);
    ObjClose(c);
  }
  ObjClose(restorer);

  // Only the container, the target and what keeps the target's streams may be there.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(Scratch(), ec)) {
    std::string name = entry.path().filename().string();
    Require(name == "c.zrq" || name.rfind("restored", 0) == 0 || name.rfind(".restored", 0) == 0,
            ("the restore made " + name + " beside its target").c_str());
  }
  CheckNothingAlive("restore");
  return 0;
}
