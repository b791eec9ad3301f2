/*
 * Keeps a borrowed tap pointer per thread, which nested scopes swap.
 */
#include "kernel/native/content_tap.h"

namespace hv::kernel {
namespace {

thread_local ContentTap* current_tap = nullptr;

}  // namespace

ContentTap* ThreadContentTap() { return current_tap; }

ScopedContentTap::ScopedContentTap(ContentTap* tap) : before_(current_tap) { current_tap = tap; }

// Must run on the constructing thread, innermost scope first.
ScopedContentTap::~ScopedContentTap() { current_tap = before_; }

}  // namespace hv::kernel
