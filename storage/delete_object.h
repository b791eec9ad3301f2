// Removing a stored object, and the scoped native file holder it uses.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// A native file IO opened as a plain file (no container format) for reading and writing;
// closed when dropped if owned.
struct cIOObj {
  hOBJECT m_hIO = nullptr;                 // null until created
  tBOOL8 m_bOwned = 1;                     // the holder closes the IO when dropped
  tERROR m_nResult = ERR_NOT_INITIALIZED;  // the result of Open

  cIOObj() = default;
  ~cIOObj() { Close(); }
  cIOObj(const cIOObj&) = delete;
  cIOObj& operator=(const cIOObj&) = delete;

  // Creates the IO as a child of parent on the existing file whose full path path (a string
  // object) holds, open mode 1, access 3. ERR_INVALID_PARAMETER for a null parent or path;
  // otherwise the first failing step's result, which m_nResult keeps. After a failure the IO
  // (if created) stays in the holder and goes with it.
  tERROR Open(hOBJECT parent, hOBJECT path);

  // Closes the IO now if owned and held; returns ObjClose's result (0 when nothing was
  // closed). The handle becomes null.
  tERROR Close();
};

// External method 2 (DeleteObject): removes stored object id: its object file is opened as a plain
// file (failing when it is missing or cannot be opened for writing, e.g. while a writer has it),
// its size read, and it is deleted as it is closed. With a size limit the size leaves the
// total. A successful delete makes the next count recount and the next get by index read the
// folder again, and sends msg_OBJECT_DELETING (id, result) on the storage; a failure sends
// nothing.
tERROR DeleteObject(hOBJECT storage, tQWORD id);

}  // namespace hv
