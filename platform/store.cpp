// The process-wide choice of stream store.
#include <atomic>

#include "platform/store.h"

namespace hv::platform {

StreamStore& XattrStoreInstance();
StreamStore& DepotStoreInstance();

namespace {
std::atomic<StreamStoreKind> g_kind{StreamStoreKind::kXattr};
}

void SetStreamStore(StreamStoreKind kind) { g_kind.store(kind); }
StreamStoreKind GetStreamStore() { return g_kind.load(); }

// Any kind other than kDepot yields the xattr store.
StreamStore& StoreOf(StreamStoreKind kind) {
  return kind == StreamStoreKind::kDepot ? DepotStoreInstance() : XattrStoreInstance();
}

// The kind is read anew on each call; a reference taken earlier still names the old store after
// SetStreamStore.
StreamStore& CurrentStore() { return StoreOf(GetStreamStore()); }

}  // namespace hv::platform
