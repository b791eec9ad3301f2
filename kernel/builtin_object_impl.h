// Shared plumbing of the kernel's built-in host objects (string, hash, lock, data list).
//
// A built-in keeps its C++ state in the object's data block, which the kernel allocates
// zero-filled with the size given at registration. The block holds a live mark followed by
// the state: ObjectInit constructs the state and sets the mark, ObjectClose destroys it and
// clears the mark, so a method called on a closed or half-made object sees no mark and is
// refused instead of touching dead memory.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "host/abi/abi.h"
#include "kernel/faults.h"

namespace hv::kernel::builtin {

// Failure code of a method that runs out of memory inside the kernel (a std::bad_alloc):
// the ABI has no dedicated code, ERR_FAILED is the general one.
constexpr tERROR kOutOfMemory = ERR_FAILED;

// The data block of a built-in whose state is Impl.
template <typename Impl>
struct StateBlock {
  uint32_t live;  // the kind's mark while impl is constructed, else 0
  alignas(Impl) unsigned char impl[sizeof(Impl)];
};

// Runs fn and turns any escaping exception into a result code: no exception may leave a
// function that is called through the ABI.
template <typename Fn>
tERROR Guard(Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  } catch (...) {
    return ERR_UNEXPECTED;
  }
}

// ObjectInit: constructs Impl in obj's data block and marks it live.
template <typename Impl>
tERROR InitState(hOBJECT obj, uint32_t mark) noexcept {
  static_assert(alignof(StateBlock<Impl>) <= alignof(std::max_align_t));
  if (obj == nullptr || obj->data == nullptr) return ERR_INVALID_PARAMETER;
  if (reinterpret_cast<uintptr_t>(obj->data) % alignof(StateBlock<Impl>) != 0)
    return ERR_UNEXPECTED;
  auto* block = static_cast<StateBlock<Impl>*>(obj->data);
  if (block->live != 0) return ERR_UNEXPECTED;  // initialised twice
  return Guard([&]() -> tERROR {
    new (block->impl) Impl();
    block->live = mark;
    return errOK;
  });
}

// ObjectClose: destroys the state if it was made; safe on a block that never was.
template <typename Impl>
tERROR CloseState(hOBJECT obj, uint32_t mark) noexcept {
  static_assert(std::is_nothrow_destructible_v<Impl>);
  if (obj == nullptr || obj->data == nullptr) return errOK;
  auto* block = static_cast<StateBlock<Impl>*>(obj->data);
  if (block->live != mark) return errOK;
  std::launder(reinterpret_cast<Impl*>(block->impl))->~Impl();
  block->live = 0;
  return errOK;
}

// The entry check of every method: obj must be a live object of this kind, recognised by
// its interface table and the live mark. Null object: ERR_INVALID_PARAMETER; another
// interface: ERR_UNSUPPORTED_INTERFACE; not (or no longer) initialised: ERR_NOT_INITIALIZED.
template <typename Impl>
tERROR Reach(hOBJECT obj, const void* table, uint32_t mark, Impl** out) noexcept {
  *out = nullptr;
  if (obj == nullptr) return ERR_INVALID_PARAMETER;
  if (obj->vtbl != table) return ERR_UNSUPPORTED_INTERFACE;
  if (obj->data == nullptr) return ERR_NOT_INITIALIZED;
  auto* block = static_cast<StateBlock<Impl>*>(obj->data);
  if (block->live != mark) return ERR_NOT_INITIALIZED;
  *out = std::launder(reinterpret_cast<Impl*>(block->impl));
  return errOK;
}

// The state of obj when its block is live with mark, else null (for the internal methods,
// which run before the kernel's entry checks apply).
template <typename Impl>
Impl* StateOf(hOBJECT obj, uint32_t mark) noexcept {
  if (obj == nullptr || obj->data == nullptr) return nullptr;
  auto* block = static_cast<StateBlock<Impl>*>(obj->data);
  if (block->live != mark) return nullptr;
  return std::launder(reinterpret_cast<Impl*>(block->impl));
}

// A method's entry: the fault point named after the method, then the state check.
template <typename Impl>
tERROR Enter(const char* op, hOBJECT obj, const void* table, uint32_t mark, Impl** out) noexcept {
  *out = nullptr;
  tERROR fault = FaultHit(op);
  if (fault != errOK) return fault;
  return Reach(obj, table, mark, out);
}

// Registers a built-in interface on the root: the kernel installs `external` as each
// object's interface table (no ObjectNew), and the data block holds a StateBlock<Impl>.
inline tERROR RegisterBuiltin(hOBJECT root, tIID iid, tPID pid, const InternalTable* internal,
                              const void* external, tDWORD external_count, const PropertyRow* rows,
                              tDWORD row_count, tDWORD data_size) {
  if (root == nullptr || root->vtbl == nullptr) return ERR_INVALID_PARAMETER;
  return Root(root)->RegisterInterface(root, iid, pid, 0, 1, 0, internal,
                                       sizeof(InternalTable) / sizeof(void*), external,
                                       external_count, rows, row_count, data_size, 0);
}

// The filler of a table's reserved slots: a caller that reaches one anyway gets
// ERR_NOT_IMPLEMENTED instead of a call through null.
inline tERROR NotImplementedSlot() { return ERR_NOT_IMPLEMENTED; }
template <typename Slot>
Slot Unused() {
  return reinterpret_cast<Slot>(&NotImplementedSlot);
}

// Property row of a 4-byte constant.
constexpr PropertyRow ConstRow(tPROPID id, tDWORD value) {
  return PropertyRow{id, value, sizeof(tDWORD), pfCONST, nullptr, nullptr};
}

}  // namespace hv::kernel::builtin
