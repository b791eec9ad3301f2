// MakeObjectID: an object's 64-bit identifier, from its normalised full name, its normalised
// virtual name and, for an IO, its size and the beginning of its content.
//
// The parts are hashed one after the other with nothing between them: the full name and the
// virtual name as UTF-16LE without a terminator, the size as 8 little-endian bytes, then the
// content read from position 0 in pages of 4096 bytes until at least 4096 bytes were read or
// the data ends. The identifier folds the 16-byte digest: its first 8 bytes XOR its last 8,
// each read as a little-endian number.
#include <bit>

#include "host/module_state.h"
#include "host/obj_ref.h"
#include "host/trace.h"
#include "host/wide_string.h"
#include "platform/win32.h"
#include "restorer/hv_restorer.h"

namespace hv::restorer {
namespace {

constexpr tDWORD kContentPage = 4096;
constexpr tDWORD kDigestSize = 16;

tQWORD LittleEndian64(const tBYTE* bytes) {
  tQWORD value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

// Hashes the text in text (normalised first) as UTF-16LE bytes.
tERROR HashName(hOBJECT hash, WideString& text) {
  text.Normalize();
  static_assert(std::endian::native == std::endian::little, "names are hashed as UTF-16LE");
  return Hash(hash)->HashUpdate(hash, text.Text(), 2 * text.m_nLength);
}

// A page from the operating system, released when it goes out of scope.
class Page {
 public:
  Page() : page_(VirtualAlloc(nullptr, kContentPage, MEM_COMMIT, PAGE_READWRITE)) {}
  ~Page() {
    if (page_ != nullptr) VirtualFree(page_, 0, MEM_RELEASE);
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  void* get() const { return page_; }

 private:
  void* page_;
};

// Hashes the size of io and the beginning of its content. Returns the running result.
tERROR HashContent(hOBJECT hash, hOBJECT io) {
  Page page;
  if (page.get() == nullptr) return ERR_FAILED;
  tQWORD size = 0;
  tERROR result = IoGetSize(io, &size, 0);
  if (HV_FAILED(result)) return result;
  tBYTE size_bytes[8];
  for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<tBYTE>(size >> (8 * i));
  result = Hash(hash)->HashUpdate(hash, size_bytes, sizeof(size_bytes));

  // Whole pages are asked for every time; a warning (the end of the data) ends the loop.
  tQWORD total = 0;
  while (result == errOK) {
    tDWORD count = 0;
    result = IoSeekRead(io, &count, total, page.get(), kContentPage);
    if (count == 0) break;
    // A count beyond the page cannot be true: never hash bytes that were not read.
    if (count > kContentPage) return ERR_FAILED;
    if (HV_SUCCEEDED(result)) Hash(hash)->HashUpdate(hash, page.get(), count);
    total += count;
    if (total >= kContentPage) break;
  }
  return result;
}

}  // namespace

tERROR MakeObjectID(hOBJECT obj, hOBJECT object, tQWORD* out_id) {
  if (obj == nullptr || object == nullptr || out_id == nullptr) return ERR_INVALID_PARAMETER;
  Trace(obj, kTraceEnterLeave, "hv\tEnter HVRestorer::MakeObjectID");
  tPROPID virtual_name = VirtualObjectNameProp();

  hOBJECT made = nullptr;
  tERROR result = ObjCreateQuick(obj, &made, IID_HASH, PID_HASH_MD5, 0);
  if (HV_SUCCEEDED(result)) {
    ObjRef hash(made, true);
    tBYTE digest[kDigestSize] = {};
    WideString text{};
    result = text.LoadFromProp(object, PROP_FULL_NAME);
    if (HV_SUCCEEDED(result)) {
      result = HashName(made, text);
      // An object without a virtual name is hashed as if it had an empty one.
      if (HV_SUCCEEDED(result) && virtual_name != 0 &&
          HV_SUCCEEDED(text.LoadFromProp(object, virtual_name)))
        result = HashName(made, text);
      if (HV_SUCCEEDED(result) && PropGetDword(object, PROP_INTERFACE_ID) == IID_IO)
        result = HashContent(made, object);
      if (HV_SUCCEEDED(result)) result = Hash(made)->HashFinal(made, digest, kDigestSize);
    }
    hash.Release();
    text.Free();
    if (HV_SUCCEEDED(result)) {
      tQWORD id = LittleEndian64(digest) ^ LittleEndian64(digest + 8);
      Trace(obj, kTraceEnterLeave, "hv\tHVRestorer::MakeObjectID calculated id = %I64u", id);
      *out_id = id;
    }
  }

  Trace(obj, kTraceEnterLeave, "hv\tLeave HVRestorer::MakeObjectID res = %terr", result);
  return result;
}

}  // namespace hv::restorer
