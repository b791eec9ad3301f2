// Routines the kernel exports to modules, and their resolution by (exporter, function id).
//
//   (1, FID_FORMAT_STRING)   int FormatString(buf, size, fmt, ...): the kernel's formatter
//                            (trace.h); writes at most size characters and a NUL, so buf
//                            holds size + 1 bytes. Returns the characters written, or -1
//                            for a null buffer or format.
//   (1, FID_TRACE_V)         tERROR TraceV(obj, level, fmt, args) (trace.h).
//   (3, FID_PREPARE_FOLDER)  tERROR PrepareFolder(folder string object): makes the folder
//                            and its missing parents with mode 0700. errOK when it is a
//                            folder at the end; ERR_ACCESS_DENIED, ERR_STORAGE_FULL or
//                            ERR_FAILED (also for a file in the way) otherwise.
//   (5, FID_CURRENT_TIME)    tERROR CurrentTime(tDATETIME* out): now as a FILETIME.
//   (38, FID_NORMALIZE_NAME) tERROR NormalizeName(text, bytes, cp): in place, same length,
//                            deterministic. Letter case is kept (Linux names are
//                            case-sensitive); '\' becomes '/' in code page 1200 (per unit)
//                            and CP_NARROW (per byte); nothing else changes. Another code
//                            page is ERR_NOT_SUPPORTED.
// Each routine but FormatString and TraceV is a fault point of its own name.

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel_state.h"
#include "kernel/trace.h"

namespace hv::kernel {
namespace {

constexpr tDATETIME kUnixEpochFiletime = 116444736000000000ULL;

int FormatString(char* buffer, tDWORD size, const char* fmt, ...) {
  if (buffer == nullptr || fmt == nullptr) return -1;
  std::string text;
  try {
    va_list args;
    va_start(args, fmt);
    text = FormatV(fmt, args);
    va_end(args);
  } catch (...) {
    buffer[0] = '\0';
    return -1;
  }
  size_t n = text.size() < size ? text.size() : size;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<int>(n);
}

tERROR ErrnoResult(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return ERR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT: return ERR_STORAGE_FULL;
    default: return ERR_FAILED;
  }
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

tERROR PrepareFolder(hOBJECT folder) {
  if (tERROR e = FaultHit("PrepareFolder")) return e;
  return Guarded([&]() -> tERROR {
    std::string path;
    if (folder == nullptr || !StringObjectText(folder, &path)) return ERR_INVALID_PARAMETER;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) return ERR_INVALID_PARAMETER;
    if (IsFolder(path)) return errOK;
    // Make each missing level, from the top down.
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
      std::string prefix = pos == std::string::npos ? path : path.substr(0, pos);
      if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        int err = errno;
        if (!IsFolder(prefix)) return ErrnoResult(err);
      }
      if (pos == std::string::npos) break;
    }
    return IsFolder(path) ? errOK : ERR_FAILED;
  });
}

tERROR CurrentTime(tDATETIME* out) {
  if (tERROR e = FaultHit("CurrentTime")) return e;
  if (out == nullptr) return ERR_INVALID_PARAMETER;
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return ERR_FAILED;
  *out = kUnixEpochFiletime + static_cast<tDATETIME>(ts.tv_sec) * 10000000ULL +
         static_cast<tDATETIME>(ts.tv_nsec) / 100;
  return errOK;
}

tERROR NormalizeName(void* text, tDWORD bytes, tCODEPAGE cp) {
  if (tERROR e = FaultHit("NormalizeName")) return e;
  if (text == nullptr) return bytes == 0 ? errOK : ERR_INVALID_PARAMETER;
  auto* p = static_cast<unsigned char*>(text);
  if (cp == CP_UNICODE) {
    for (size_t i = 0; i + 1 < bytes; i += 2) {
      if (p[i] == '\\' && p[i + 1] == 0) p[i] = '/';
    }
    return errOK;
  }
  if (cp == CP_NARROW) {
    for (size_t i = 0; i < bytes; ++i) {
      if (p[i] == '\\') p[i] = '/';
    }
    return errOK;
  }
  return ERR_NOT_SUPPORTED;
}

// The address of an exported routine, or null.
void* Export(tDWORD exporter, tDWORD function_id) {
  switch (exporter) {
    case EXP_KERNEL:
      if (function_id == FID_FORMAT_STRING)
        return reinterpret_cast<void*>(static_cast<tFormatString>(&FormatString));
      if (function_id == FID_TRACE_V) return reinterpret_cast<void*>(static_cast<tTraceV>(&TraceV));
      return nullptr;
    case EXP_NATIVE_FILES:
      if (function_id == FID_PREPARE_FOLDER)
        return reinterpret_cast<void*>(static_cast<tPrepareFolder>(&PrepareFolder));
      return nullptr;
    case EXP_TIME:
      if (function_id == FID_CURRENT_TIME)
        return reinterpret_cast<void*>(static_cast<tCurrentTime>(&CurrentTime));
      return nullptr;
    case EXP_NAMES:
      if (function_id == FID_NORMALIZE_NAME)
        return reinterpret_cast<void*>(static_cast<tNormalizeName>(&NormalizeName));
      return nullptr;
    default: return nullptr;
  }
}

bool IsRoot(hOBJECT root) {
  CoreState* core = Core();
  return core != nullptr && root != nullptr && core->root != nullptr &&
         root == core->root->handle();
}

}  // namespace

bool StringObjectText(hOBJECT obj, std::string* out) {
  ObjectHeader* h = Lookup(obj);
  if (h == nullptr || h->iface->iid != IID_STRING || obj->vtbl == nullptr) return false;
  const StringTable* table = Str(obj);
  if (table->ExportToBuffer == nullptr) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    tDWORD needed = 0;
    if (HV_FAILED(table->ExportToBuffer(obj, &needed, STR_RANGE_ALL, nullptr, 0, CP_NARROW, 0)))
      return false;
    std::vector<char> buf(static_cast<size_t>(needed) + 1, 0);
    tDWORD got = 0;
    tERROR e = table->ExportToBuffer(obj, &got, STR_RANGE_ALL, buf.data(), needed, CP_NARROW, 0);
    if (e == ERR_BUFFER_TOO_SMALL) continue;  // the text grew meanwhile
    if (HV_FAILED(e)) return false;
    if (got > needed) got = needed;
    while (got > 0 && buf[got - 1] == '\0') --got;
    out->assign(buf.data(), got);
    return true;
  }
  return false;
}

tERROR RootResolveImportTable(hOBJECT root, tDWORD /*flags*/, const ImportEntry* table,
                              tPID /*pid*/) {
  if (tERROR e = FaultHit("ResolveImportTable")) return e;
  if (!IsRoot(root) || table == nullptr) return ERR_INVALID_PARAMETER;
  for (const ImportEntry* row = table;
       row->slot != nullptr || row->exporter != 0 || row->function_id != 0; ++row) {
    if (row->slot == nullptr) continue;
    if (void* fn = Export(row->exporter, row->function_id)) *row->slot = fn;
  }
  return errOK;
}

tERROR RootResolveImport(hOBJECT root, void** out, tDWORD exporter, tDWORD function_id,
                         tDWORD /*flags*/) {
  if (tERROR e = FaultHit("ResolveImport")) return e;
  if (!IsRoot(root) || out == nullptr) return ERR_INVALID_PARAMETER;
  void* fn = Export(exporter, function_id);
  if (fn == nullptr) return ERR_NOT_FOUND;
  *out = fn;
  return errOK;
}

}  // namespace hv::kernel
