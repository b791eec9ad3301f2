/*
 * Holds one lazily built environment, a kernel with the module registered plus a temporary folder,
 * and the helpers fuzz targets call around an input. Whichever helper first needs it builds it and
 * later calls share it, so files carry over between inputs until ClearScratch removes them. A
 * target closes its objects before calling CheckNothingAlive. Failed checks end in std::abort,
 * which skips static destructors and so leaves the scratch folder on disk.
 */
#include "fuzz/fuzz_env.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "container/container_format.h"
#include "kernel/kernel.h"
#include "module/module_entry.h"
#include "storage/scramble_key.h"

namespace hv::fuzz {
namespace {

struct Env {
  std::unique_ptr<hv::kernel::Kernel> kernel;
  std::string scratch;

  Env() {
    hv::kernel::Options options;
    options.trace_to_stderr = false;
    kernel = hv::kernel::Kernel::Create(options);
    Require(kernel != nullptr, "cannot make the kernel");
    // Both start as failures, so an entry that never runs cannot pass the check below.
    tERROR result = ERR_UNEXPECTED;
    bool ok = false;
    kernel->CallModuleEntry(&ModuleEntry, &result, &ok);
    Require(ok && HV_SUCCEEDED(result), "the module does not register");
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/hv-fuzz-XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so the folder's real name is known only after
    // this call.
    Require(::mkdtemp(pattern.data()) != nullptr, "cannot make the scratch folder");
    scratch = pattern;
  }
  ~Env() {
    kernel.reset();
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
};

Env& TheEnv() {
  static Env env;
  return env;
}

}  // namespace

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

hOBJECT Root() { return TheEnv().kernel->root(); }

const std::string& Scratch() { return TheEnv().scratch; }

std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  std::string path = Scratch() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  Require(out.good(), "cannot write a scratch file");
  return path;
}

void ClearScratch() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(Scratch(), ec)) {
    std::error_code ignored;
    // A folder lacking owner rights could not be listed or emptied, so they are added first; a
    // failure here does not stop the loop.
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

hOBJECT OpenStoredContainer(hOBJECT parent, const std::string& path, bool writable) {
  hOBJECT c = nullptr;
  if (HV_FAILED(ObjCreate(parent, &c, IID_POSIO_SP, PID_HV))) return nullptr;
  PropSetStr(c, nullptr, PROP_FULL_NAME, path.c_str(), 0, CP_NARROW);
  PropSetDword(c, PROP_OPEN_MODE, writable ? 0x71 : 0x41);
  PropSetDword(c, PROP_ACCESS_MODE, writable ? ACCESS_READ_WRITE : ACCESS_READ);
  PropSet(c, nullptr, PROP_SCRAMBLE_KEY, kScrambleKey, kScrambleKeyLength);
  PropSetDword(c, PROP_SCRAMBLE_MODE, SCRAMBLE_XOR);
  // Completes the object with the properties set above. On refusal it is closed here, so null
  // leaves the caller nothing to release; otherwise the caller must ObjClose the result.
  if (HV_FAILED(ObjCreateDone(c))) {
    ObjClose(c);
    return nullptr;
  }
  return c;
}

void CheckNothingAlive(const char* target) {
  const hv::kernel::Kernel& k = *TheEnv().kernel;
  if (k.LiveObjects() == 0 && k.LiveBlocks() == 0) return;
  std::fprintf(stderr, "fuzz %s: %zu objects and %zu memory blocks left alive\n", target,
               k.LiveObjects(), k.LiveBlocks());
  std::abort();
}

}  // namespace hv::fuzz
