// The host hash object (IID_HASH, plug-in 58004): MD5 of everything added, through
// OpenSSL's EVP interface.
//
// HashFinal hands out the 16-byte digest and starts the object over, so the next
// HashUpdate begins a new digest (and a second HashFinal without updates gives the digest
// of no bytes). One object is used by one thread at a time.

#include <openssl/evp.h>

#include "host/abi/abi.h"
#include "kernel/builtin_interfaces.h"
#include "kernel/builtin_object_impl.h"

namespace hv::kernel {
namespace {

constexpr tDWORD kDigestSize = 16;
constexpr uint32_t kHashMark = 0x48415348;  // "HASH"

struct HashState {
  EVP_MD_CTX* ctx = nullptr;
  ~HashState() { EVP_MD_CTX_free(ctx); }
};

extern const HashTable kHashTable;

tERROR Enter(const char* op, hOBJECT hash, HashState** out) {
  return builtin::Enter(op, hash, &kHashTable, kHashMark, out);
}

// Puts the context at the start of a new MD5 digest.
tERROR Restart(HashState* s) {
  return EVP_DigestInit_ex(s->ctx, EVP_md5(), nullptr) == 1 ? errOK : ERR_FAILED;
}

// 0: start over.
tERROR HashReset(hOBJECT hash) {
  HashState* s;
  tERROR e = Enter("HashReset", hash, &s);
  if (HV_FAILED(e)) return e;
  return Restart(s);
}

// 1: adds size bytes of data.
tERROR HashUpdate(hOBJECT hash, const void* data, tDWORD size) {
  HashState* s;
  tERROR e = Enter("HashUpdate", hash, &s);
  if (HV_FAILED(e)) return e;
  if (size == 0) return errOK;
  if (data == nullptr) return ERR_INVALID_PARAMETER;
  return EVP_DigestUpdate(s->ctx, data, size) == 1 ? errOK : ERR_FAILED;
}

// 2: the digest into out (at least 16 bytes; a shorter buffer gets nothing and
// ERR_BUFFER_TOO_SMALL, the digest so far kept). The object then starts over.
tERROR HashFinal(hOBJECT hash, void* out, tDWORD size) {
  HashState* s;
  tERROR e = Enter("HashFinal", hash, &s);
  if (HV_FAILED(e)) return e;
  if (out == nullptr) return ERR_INVALID_PARAMETER;
  if (size < kDigestSize) return ERR_BUFFER_TOO_SMALL;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(s->ctx, digest, &n) != 1 || n != kDigestSize) {
    Restart(s);
    return ERR_FAILED;
  }
  for (tDWORD i = 0; i < kDigestSize; ++i) static_cast<unsigned char*>(out)[i] = digest[i];
  return Restart(s);
}

tERROR ObjectInit(hOBJECT obj) {
  tERROR e = builtin::InitState<HashState>(obj, kHashMark);
  if (HV_FAILED(e)) return e;
  HashState* s = builtin::StateOf<HashState>(obj, kHashMark);
  s->ctx = EVP_MD_CTX_new();
  e = s->ctx == nullptr ? builtin::kOutOfMemory : Restart(s);
  if (HV_FAILED(e)) builtin::CloseState<HashState>(obj, kHashMark);  // a failed init leaves nothing
  return e;
}

tERROR ObjectClose(hOBJECT obj) { return builtin::CloseState<HashState>(obj, kHashMark); }

const HashTable kHashTable = {
    .HashReset = HashReset,
    .HashUpdate = HashUpdate,
    .HashFinal = HashFinal,
};

// Slots not named stay empty.
const InternalTable kHashInternal = {.ObjectInit = ObjectInit, .ObjectClose = ObjectClose};

const PropertyRow kHashRows[] = {
    builtin::ConstRow(PROP_INTERFACE_VERSION, 1),
};

}  // namespace

tERROR RegisterHashInterface(hOBJECT root) {
  return builtin::RegisterBuiltin(
      root, IID_HASH, PID_HASH_MD5, &kHashInternal, &kHashTable, sizeof(HashTable) / sizeof(void*),
      kHashRows, sizeof(kHashRows) / sizeof(kHashRows[0]), sizeof(builtin::StateBlock<HashState>));
}

}  // namespace hv::kernel
