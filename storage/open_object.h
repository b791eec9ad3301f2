// Opening stored objects: every stored object is reached through iGetObject, which makes a
// container (PosIO_SP) on its object file in the storage folder; GetObject opens one by
// identifier, GetObjectByIndex by its position among the visible object files.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// Open modes of a stored object's container: 0x40, plus 0x1 for an existing file or 0x2
// for a new one, plus 0x30 when writable. Access: 3 when writable, else 1.
tDWORD StoredObjectOpenMode(tBOOL existing, tBOOL writable);
tDWORD StoredObjectAccessMode(tBOOL writable);

// Opens stored object id as a container, a child of storage, on the object file of id in
// the storage folder: for reading (existing set, writable 0), for reading and writing
// (existing and writable set), or as a new file (existing 0, writable set). The container
// is scrambled in SCRAMBLE_XOR mode with the module's 8-byte key. With info given, the
// container's "cNP_HV_INFO" value is deserialised into *info by the host.
//
// On success with out given, *out holds the open container, which the caller closes with
// ObjClose. On success without out the container is closed again: the call tells whether
// the object can be opened (and fills info). On any failure the container is closed, *out
// (if given) is null, and the first failing step's result is returned: the container's
// creation, the folder path, the name, the modes, the key, its ObjCreateDone (a missing
// object file), the "cNP_HV_INFO" value (missing on an object stored without a record),
// MemAlloc, Deserialize.
//
// A writable open calls the host's PrepareFolder (when it supplied one) with the folder
// path first, under the shared lock. The exclusive lock is held only while the folder path
// goes into the container. Traces "hv\tEnter HVStorage::iGetObject, id = %I64u" and
// "hv\tLeave HVStorage::iGetObject, id = %I64u, res = %terr" at level 500. On a storage
// that is not initialised: ERR_NOT_INITIALIZED at once, *out not written, no leave trace.
// A caller may hold the lock exclusively around the call, never shared: the host lock
// refuses to turn a shared hold into an exclusive one.
tERROR iGetObject(hOBJECT storage, hOBJECT* out, tQWORD id, tBOOL existing, tBOOL writable,
                  SerializableRecord* info);

// External method 3 (GetObject): iGetObject (out, id, existing, writable, info) between the trace
// lines "hv\tEnter HVStorage::GetObject, id = %I64u" and "hv\tLeave HVStorage::GetObject, id =
// %I64u, res = %terr"; returns its result.
tERROR GetObject(hOBJECT storage, hOBJECT* out, tQWORD id, tBOOL writable,
                 SerializableRecord* info);

// External method 5 (GetObjectByIndex): the index-th visible object file (0-based, in the
// enumerator's order; hidden files, and empty ones, which hold no container yet, are not counted).
// Stores its identifier through out_id (if given) and, when out or info is given, opens it as
// GetObject does; with only out_id given nothing is opened. *out (if given) is null unless
// an open succeeded.
//
// Holds the exclusive lock from positioning to the end of the open. The enumerator moves
// forwards from where the last call left it (m_nCursor), and starts again from the first
// file when index is smaller than the cursor or the cursor is a marker (-1, -2). Stepping
// past the last visible file gives Next's failure and sets the cursor to -2, so the next
// call starts again; a name that is not an object file name gives ERR_NOT_MATCHED for that
// index only. A file that is gone between the listing and the read of its attributes
// (removed by another process) is passed by, as the recount does; attributes that cannot be
// read for any other reason are the result.
//
// Checks, not traced on leaving: all of out, out_id and info null, or an index of
// 0xFFFFFFFE or 0xFFFFFFFF (the values of the cursor's markers, which never name a
// position), is ERR_INVALID_PARAMETER; a storage that is not initialised
// ERR_NOT_INITIALIZED. Traces "hv\tEnter HVStorage::GetObjectByIndex, index = %u" and
// "hv\tLeave HVStorage::GetObjectByIndex, index = %u, res = %terr" at level 500; a failure to
// enter the lock is returned after the leave trace.
tERROR GetObjectByIndex(hOBJECT storage, hOBJECT* out, tQWORD* out_id, tDWORD index, tBOOL writable,
                        SerializableRecord* info);

}  // namespace hv
