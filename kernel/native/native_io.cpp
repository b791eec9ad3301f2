// The native file IO's interface, properties, life and registration (see native_io.h).

#include <algorithm>
#include <mutex>
#include <utility>

#include "host/abi/abi.h"
#include "kernel/builtin_interfaces.h"
#include "kernel/builtin_object_impl.h"
#include "kernel/kernel_state.h"
#include "kernel/native/content_tap.h"
#include "kernel/native/native_batch.h"
#include "kernel/native/native_io.h"
#include "kernel/native/paths.h"
#include "kernel/native/system_calls.h"
#include "platform/folder_walk.h"
#include "platform/paths.h"
#include "platform/store.h"

namespace hv::kernel {
namespace native {
namespace {

constexpr uint32_t kNativeIoMark = 0x4E494F46;  // "NIOF"

extern const IoTable kNativeIoTable;

tERROR Enter(const char* op, hOBJECT io, NativeIoState** out) {
  return builtin::Enter(op, io, &kNativeIoTable, kNativeIoMark, out);
}

// A change of the data under write-through (see the top of the file): for a stream kept in
// extended attributes, change() alters the value in memory, which is then stored whole; when
// it cannot be stored the value in memory is put back, so the IO keeps showing what is
// stored. Other files are changed in place. s->mu held.
template <typename Change>
DWORD ChangeData(NativeIoState* s, Change&& change) {
  if (!s->write_through) return change();
  uint64_t size = 0;
  if (DWORD e = s->file->GetSize(&size); e != ERROR_SUCCESS) return e;
  std::string before(size, '\0');
  size_t got = 0;
  if (DWORD e = s->file->Read(0, before.data(), before.size(), &got); e != ERROR_SUCCESS) return e;
  DWORD e = change();
  if (e == ERROR_SUCCESS) e = s->file->Flush();
  if (e != ERROR_SUCCESS) {
    s->file->SetSize(got);
    s->file->Write(0, before.data(), got);
  }
  return e;
}

// ---- The IO interface (slot order) ----

// 0: reads up to size bytes at pos.
tERROR SeekRead(hOBJECT io, tDWORD* out_count, tQWORD pos, void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    if (out_count != nullptr) *out_count = 0;
    NativeIoState* s;
    tERROR e = Enter("SeekRead", io, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->file) return ERR_NOT_INITIALIZED;
    if (!(s->access & ACCESS_READ)) return ERR_ACCESS_DENIED;
    if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
    size_t got = 0;
    if (DWORD r = s->data.Read(pos, buffer, size, &got); r != ERROR_SUCCESS) return s->Fail(r);
    if (out_count != nullptr) *out_count = static_cast<tDWORD>(got);
    if (ContentTap* tap = ThreadContentTap(); tap != nullptr && got != 0) {
      HeldBytes held;
      if (s->data.Held(pos, got, &held)) {
        tap->ReadHeld(io, pos, buffer, got, held);
      } else {
        tap->Read(io, pos, buffer, got);
      }
    }
    return got < size ? WARN_EOF : errOK;
  });
}

// 1: writes size bytes at pos, all or nothing reported.
tERROR SeekWrite(hOBJECT io, tDWORD* out_count, tQWORD pos, const void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    if (out_count != nullptr) *out_count = 0;
    NativeIoState* s;
    tERROR e = Enter("SeekWrite", io, &s);
    if (HV_FAILED(e)) return e;
    bool grew = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!s->file) return ERR_NOT_INITIALIZED;
      if (!(s->access & ACCESS_WRITE)) return ERR_ACCESS_DENIED;
      if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
      if (size == 0) return errOK;
      if (ContentTap* tap = ThreadContentTap(); tap != nullptr) {
        if (tERROR refused = tap->Writing(io, pos, buffer, size); HV_FAILED(refused))
          return refused;
      }
      uint64_t before = 0;
      if (DWORD r = s->data.GetSize(&before); r != ERROR_SUCCESS) return s->Fail(r);
      DWORD r = ChangeData(s, [&] { return s->data.Write(pos, buffer, size); });
      if (r != ERROR_SUCCESS) return s->Fail(r);
      grew = pos + size > before;
      if (out_count != nullptr) *out_count = size;
    }
    Notify(io, msg_IO_NOTIFY_WRITTEN);
    if (grew) Notify(io, msg_IO_NOTIFY_SIZE);
    return errOK;
  });
}

// 2: the size of the data; every size kind gives it.
tERROR GetSize(hOBJECT io, tQWORD* out_size, tDWORD /*kind*/) {
  return builtin::Guard([&]() -> tERROR {
    NativeIoState* s;
    tERROR e = Enter("GetSize", io, &s);
    if (HV_FAILED(e)) return e;
    if (out_size == nullptr) return ERR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->file) return ERR_NOT_INITIALIZED;
    uint64_t size = 0;
    if (DWORD r = s->data.GetSize(&size); r != ERROR_SUCCESS) return s->Fail(r);
    *out_size = size;
    return errOK;
  });
}

// 3: cuts or grows the data (with zeros).
tERROR SetSize(hOBJECT io, tQWORD size) {
  return builtin::Guard([&]() -> tERROR {
    NativeIoState* s;
    tERROR e = Enter("SetSize", io, &s);
    if (HV_FAILED(e)) return e;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (!s->file) return ERR_NOT_INITIALIZED;
      if (!(s->access & ACCESS_WRITE)) return ERR_ACCESS_DENIED;
      uint64_t before = 0;
      if (DWORD r = s->data.GetSize(&before); r != ERROR_SUCCESS) return s->Fail(r);
      DWORD r = ChangeData(s, [&] { return s->data.SetSize(size); });
      if (r != ERROR_SUCCESS) return s->Fail(r);
      changed = before != size;
    }
    if (changed) Notify(io, msg_IO_NOTIFY_SIZE);
    return errOK;
  });
}

// 4: makes what was written durable.
tERROR Flush(hOBJECT io) {
  return builtin::Guard([&]() -> tERROR {
    NativeIoState* s;
    tERROR e = Enter("Flush", io, &s);
    if (HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->file) return ERR_NOT_INITIALIZED;
    if (DWORD r = s->data.Drain(); r != ERROR_SUCCESS) return s->Fail(r);
    if (s->batched) return errOK;  // the batch's commit makes it durable
    if (DWORD r = s->file->Flush(); r != ERROR_SUCCESS) return s->Fail(r);
    s->data.DropWritten();
    if (s->sync_folder) {
      const std::string folder =
          s->folder_fd >= 0 ? platform::PathInOpenFolder(s->folder_fd, "") : s->path;
      if (DWORD r = native::SyncFolder(folder); r != ERROR_SUCCESS) return s->Fail(r);
      s->sync_folder = false;
    }
    return errOK;
  });
}

// ---- Properties ----

tERROR GetTime(NativeIoState* s, tPROPID prop, tDWORD* out_size, void* buffer, tDWORD size) {
  platform::FileTimes t;
  // Only the creation time needs the attribute record; the others come from one status call.
  if (DWORD r = s->file->GetTimes(&t, prop == PROP_CREATION_TIME); r != ERROR_SUCCESS)
    return s->Fail(r);
  uint64_t v = prop == PROP_CREATION_TIME     ? t.creation
               : prop == PROP_LAST_WRITE_TIME ? t.last_write
                                              : t.last_access;
  return native::PutValue<uint64_t>(v, out_size, buffer, size);
}

tERROR GetProp(hOBJECT io, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    tDWORD local = 0;
    if (out_size == nullptr) out_size = &local;
    *out_size = 0;
    NativeIoState* s = StateOf(io);
    if (s == nullptr) return ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(s->mu);
    switch (prop) {
      case PROP_NAME: return native::PutText(s->name, out_size, buffer, size);
      case PROP_PATH: return native::PutText(s->path, out_size, buffer, size);
      case PROP_FULL_NAME: return native::PutText(s->full, out_size, buffer, size);
      case PROP_OPEN_MODE: return native::PutValue<tDWORD>(s->open_mode, out_size, buffer, size);
      case PROP_ACCESS_MODE: return native::PutValue<tDWORD>(s->access, out_size, buffer, size);
      case pgOBJECT_DELETE_ON_CLOSE:
        return native::PutValue<tDWORD>(s->delete_on_close ? 1 : 0, out_size, buffer, size);
      case PROP_NATIVE_CONTAINER_FLAG:
        return native::PutValue<tDWORD>(s->container_flag, out_size, buffer, size);
      case PROP_NATIVE_RESTORE_FLAG:
        return native::PutValue<tDWORD>(s->restore_flag, out_size, buffer, size);
      case PROP_NATIVE_ERROR:
        return native::PutValue<tDWORD>(s->native_error, out_size, buffer, size);
      case PROP_NATIVE_BASE_OBJECT: return ERR_PROPERTY_NOT_FOUND;
      default: break;
    }
    if (!s->file) return ERR_NOT_INITIALIZED;
    // What the file tells (times, its handle for queries) includes every write made so far.
    if (prop != PROP_SIZE_Q && prop != PROP_SIZE) {
      if (DWORD r = s->data.Drain(); r != ERROR_SUCCESS) return s->Fail(r);
    }
    switch (prop) {
      case PROP_ATTRIBUTES:
      case PROP_NATIVE_ATTRIBUTES: {
        DWORD a = 0;
        if (buffer == nullptr) return native::PutValue<tDWORD>(0, out_size, buffer, size);
        if (DWORD r = s->file->GetAttributes(&a); r != ERROR_SUCCESS) return s->Fail(r);
        dev_t dev;
        ino_t ino;
        if (native::FileIdentity(*s->file, &dev, &ino)) native::AttributesSeenInBatch(dev, ino, &a);
        return native::PutValue<tDWORD>(a, out_size, buffer, size);
      }
      case PROP_CREATION_TIME:
      case PROP_LAST_WRITE_TIME:
      case PROP_LAST_ACCESS_TIME:
        if (buffer == nullptr) return native::PutValue<uint64_t>(0, out_size, buffer, size);
        return GetTime(s, prop, out_size, buffer, size);
      case PROP_SECURITY_DESCRIPTOR: {
        std::string record;
        if (DWORD r = s->file->GetSecurity(&record); r != ERROR_SUCCESS) return s->Fail(r);
        return native::PutBytes(record.data(), record.size(), out_size, buffer, size);
      }
      case PROP_NATIVE_HANDLE: {
        HANDLE h = s->file->NativeHandle();
        if (h == INVALID_HANDLE_VALUE) return s->Fail(ERROR_NOT_ENOUGH_MEMORY);
        return native::PutBytes(&h, sizeof(h), out_size, buffer, size);
      }
      case PROP_SIZE_Q:
      case PROP_SIZE: {
        uint64_t n = 0;
        if (DWORD r = s->data.GetSize(&n); r != ERROR_SUCCESS) return s->Fail(r);
        if (prop == PROP_SIZE_Q) return native::PutValue<uint64_t>(n, out_size, buffer, size);
        if (n > 0xFFFFFFFFu) return ERR_BUFFER_TOO_SMALL;
        return native::PutValue<tDWORD>(static_cast<tDWORD>(n), out_size, buffer, size);
      }
      default: return ERR_PROPERTY_NOT_FOUND;
    }
  });
}

tERROR SetProp(hOBJECT io, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size) {
  return builtin::Guard([&]() -> tERROR {
    tDWORD local = 0;
    if (out_size == nullptr) out_size = &local;
    *out_size = 0;
    NativeIoState* s = StateOf(io);
    if (s == nullptr) return ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(s->mu);
    switch (prop) {
      case PROP_NAME:
      case PROP_PATH:
      case PROP_FULL_NAME: {
        if (s->file) return ERR_READ_ONLY;
        if (buffer == nullptr && size != 0) return ERR_INVALID_PARAMETER;
        std::string text = native::TakeText(buffer, size);
        if (prop == PROP_FULL_NAME) {
          s->full = text;
          platform::SplitFolder(text, &s->path, &s->name);
        } else {
          (prop == PROP_NAME ? s->name : s->path) = std::move(text);
          s->full = native::JoinPath(s->path, s->name);
        }
        *out_size = size;
        return errOK;
      }
      case PROP_OPEN_MODE: {
        if (s->file) return ERR_READ_ONLY;
        return native::TakeValue<tDWORD>(buffer, size, out_size, &s->open_mode);
      }
      case PROP_ACCESS_MODE: {
        tDWORD v = 0;
        if (tERROR e = native::TakeValue<tDWORD>(buffer, size, out_size, &v); HV_FAILED(e))
          return e;
        if (v > ACCESS_READ_WRITE) return ERR_INVALID_PARAMETER;
        if (!s->file) {
          s->access = v;
          return errOK;
        }
        return ChangeAccess(s, v);
      }
      case pgOBJECT_DELETE_ON_CLOSE:
      case PROP_NATIVE_CONTAINER_FLAG:
      case PROP_NATIVE_RESTORE_FLAG: {
        tDWORD v = 0;
        if (tERROR e = native::TakeValue<tDWORD>(buffer, size, out_size, &v); HV_FAILED(e))
          return e;
        if (prop == pgOBJECT_DELETE_ON_CLOSE) s->delete_on_close = v != 0;
        if (prop == PROP_NATIVE_CONTAINER_FLAG) s->container_flag = v != 0;
        if (prop == PROP_NATIVE_RESTORE_FLAG) s->restore_flag = v != 0;
        return errOK;
      }
      default: break;
    }
    if (!s->file) return ERR_NOT_INITIALIZED;
    // Held-back writes go first: written after a time is set, they would change it.
    if (DWORD r = s->data.Drain(); r != ERROR_SUCCESS) return s->Fail(r);
    switch (prop) {
      case PROP_ATTRIBUTES: {
        tDWORD v = 0;
        if (tERROR e = native::TakeValue<tDWORD>(buffer, size, out_size, &v); HV_FAILED(e))
          return e;
        DWORD r = ERROR_SUCCESS;
        if (!native::SetAttributesInBatch(*s->file, v, &r)) r = s->file->SetAttributes(v);
        if (r != ERROR_SUCCESS) return s->Fail(r);
        return errOK;
      }
      case PROP_CREATION_TIME:
      case PROP_LAST_WRITE_TIME:
      case PROP_LAST_ACCESS_TIME: {
        uint64_t v = 0;
        if (tERROR e = native::TakeValue<uint64_t>(buffer, size, out_size, &v); HV_FAILED(e))
          return e;
        DWORD r = s->file->SetTimes(prop == PROP_CREATION_TIME ? &v : nullptr,
                                    prop == PROP_LAST_ACCESS_TIME ? &v : nullptr,
                                    prop == PROP_LAST_WRITE_TIME ? &v : nullptr);
        return r == ERROR_SUCCESS ? errOK : s->Fail(r);
      }
      case PROP_SECURITY_DESCRIPTOR: {
        if (buffer == nullptr) return ERR_INVALID_PARAMETER;
        if (DWORD r = s->file->SetSecurity(buffer, size); r != ERROR_SUCCESS) return s->Fail(r);
        *out_size = size;
        return errOK;
      }
      default: return ERR_READ_ONLY;
    }
  });
}

// ---- Life ----

tERROR ObjectInit(hOBJECT io) { return builtin::InitState<NativeIoState>(io, kNativeIoMark); }

tERROR ObjectInitDone(hOBJECT io) {
  return builtin::Guard([&]() -> tERROR {
    NativeIoState* s = StateOf(io);
    if (s == nullptr) return ERR_NOT_INITIALIZED;
    bool stream = false;
    if (tERROR e = ParentIsStreamEnumerator(io, &stream); HV_FAILED(e)) return e;
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->file) return ERR_UNEXPECTED;
    return Open(s, stream);
  });
}

// Removes the file when asked to (a replacement: its new version alone), or puts the new
// version of a replaced file in place, then closes it; the object's state goes. A
// replacement that could not be put in place is reported (the old file stays).
tERROR ObjectClose(hOBJECT io) {
  DWORD failed = ERROR_SUCCESS;
  if (NativeIoState* s = StateOf(io)) {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->file) {
      if (!s->redirect.empty()) {
        Pending().Remove(s->full, s->redirect);
        platform::RemoveBuildRedirect(s->full, s->redirect);
      }
      // Held-back writes go to the file unless it is being removed; if they cannot be
      // written the close reports it, and a replacement is not put in place.
      if (s->delete_on_close) {
        s->data.Discard();
      } else {
        failed = s->data.Detach();
      }
      s->file->SetDeleteOnClose(s->delete_on_close ||
                                (failed != ERROR_SUCCESS && !s->temp.empty()));
      if (!s->temp.empty() && !s->delete_on_close && failed == ERROR_SUCCESS)
        failed = CommitReplacement(s);
      // A file to remove goes before another IO may take it (one that got in first would
      // find it half gone), but while it is still open: its inode cannot be given to a new
      // file while the share table still names it. A removal that failed is the close's
      // failure: the file is still there.
      DWORD removed = ERROR_SUCCESS;
      if (s->file->state() && s->file->state()->delete_on_close) {
        removed = s->file->Delete();
        s->file->SetDeleteOnClose(false);
        dev_t dev;
        ino_t ino;
        if (removed == ERROR_SUCCESS && s->batched && native::FileIdentity(*s->file, &dev, &ino)) {
          native::DropFromBatch(dev, ino);
        }
      }
      if (failed == ERROR_SUCCESS) failed = removed;
      if (s->shared) {
        // The lock between processes goes first, so an IO of this process that the table
        // lets in next finds the file free of it too.
        LockFile(*s->file, Role::kNone);
        std::lock_guard<std::mutex> g(Shares().mu());
        Shares().Move(s->key, RoleOf(s->access), Role::kNone);
        s->shared = false;
      }
      DWORD closed = s->file->Close();
      if (failed == ERROR_SUCCESS) failed = closed;
      s->file.reset();
      if (failed != ERROR_SUCCESS) s->native_error = failed;
    }
  }
  tERROR e = builtin::CloseState<NativeIoState>(io, kNativeIoMark);
  return failed != ERROR_SUCCESS && HV_SUCCEEDED(e) ? FromWin32(failed) : e;
}

const IoTable kNativeIoTable = {
    .SeekRead = SeekRead,
    .SeekWrite = SeekWrite,
    .GetSize = GetSize,
    .SetSize = SetSize,
    .Flush = Flush,
};

// Slots not named stay empty.
const InternalTable kNativeIoInternal = {
    .ObjectInit = ObjectInit, .ObjectInitDone = ObjectInitDone, .ObjectClose = ObjectClose};

constexpr PropertyRow Routine(tPROPID id) { return PropertyRow{id, 0, 0, 0, GetProp, SetProp}; }
constexpr PropertyRow GetOnly(tPROPID id) { return PropertyRow{id, 0, 0, 0, GetProp, nullptr}; }

const PropertyRow kNativeIoRows[] = {
    builtin::ConstRow(PROP_INTERFACE_VERSION, 1),
    builtin::ConstRow(PROP_CODEPAGE, CP_NARROW),
    Routine(PROP_NAME),
    Routine(PROP_PATH),
    Routine(PROP_FULL_NAME),
    Routine(PROP_OPEN_MODE),
    Routine(PROP_ACCESS_MODE),
    Routine(pgOBJECT_DELETE_ON_CLOSE),
    Routine(PROP_ATTRIBUTES),
    GetOnly(PROP_NATIVE_ATTRIBUTES),
    Routine(PROP_CREATION_TIME),
    Routine(PROP_LAST_WRITE_TIME),
    Routine(PROP_LAST_ACCESS_TIME),
    Routine(PROP_SECURITY_DESCRIPTOR),
    GetOnly(PROP_NATIVE_HANDLE),
    GetOnly(PROP_NATIVE_ERROR),
    GetOnly(PROP_SIZE_Q),
    GetOnly(PROP_SIZE),
    Routine(PROP_NATIVE_CONTAINER_FLAG),
    Routine(PROP_NATIVE_RESTORE_FLAG),
    GetOnly(PROP_NATIVE_BASE_OBJECT),
};

}  // namespace

NativeIoState* StateOf(hOBJECT io) { return builtin::StateOf<NativeIoState>(io, kNativeIoMark); }

}  // namespace native

tERROR RegisterNativeIoInterface(hOBJECT root) {
  if (CoreState* core = Core()) native::InstallPlatformHooks(core->options);
  return builtin::RegisterBuiltin(root, IID_IO, PID_NATIVE_IO, &native::kNativeIoInternal,
                                  &native::kNativeIoTable, sizeof(IoTable) / sizeof(void*),
                                  native::kNativeIoRows,
                                  sizeof(native::kNativeIoRows) / sizeof(native::kNativeIoRows[0]),
                                  sizeof(builtin::StateBlock<native::NativeIoState>));
}

}  // namespace hv::kernel
