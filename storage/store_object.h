// Storing objects into the storage folder and replacing their information records.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// External method 0 (StoreObject): stores source with the restorer of plug-in restorer_pid (0:
// PID_HV) and the caller's information record info (or null).
//
// A source larger than a set size limit (PROP_SIZE_Q of its file; equal passes) is refused
// with ERR_STORAGE_FULL before anything else: no file, no message, outputs untouched. A
// source whose file cannot be reached by a native enumerator skips that test.
//
// A container of this module as source (restorer PID_HV) is copied by iStoreHVObject, whose
// result is returned. Otherwise the restorer computes the identifier and a new object file
// (open mode 0x72: an existing file is never replaced) receives, in this order, "cNP_HV_ID",
// what the restorer captures, "cNP_HV_RESTORER_PID" and, when info is given and the restorer
// did not answer WARN_INFO_HANDLED, "cNP_HV_INFO" (the host's Serialize of info) and
// "cNP_HV_STORE_TIME" (CurrentTime, ERR_UNEXPECTED when the host gives none); then it is
// flushed. A failing step is traced ("%s, err = %terr", level 300, no object) and makes the
// container delete its file when it is closed, which listeners see as msg_OBJECT_DELETING
// of the identifier. With a size limit the new file's size is added to the total; when that
// size cannot be reached the failure is returned and the object stays stored (uncounted).
//
// On success *out_id (if given) holds the identifier and *out_container (if given) the open
// writable container, which the caller closes; the file stays hidden until then. Every
// attempt past the size test makes the next count recount, and ends with msg_HV_STORED (the
// identifier, 0 when none was computed, and the result). A null source
// (ERR_INVALID_PARAMETER) and an uninitialised storage (ERR_NOT_INITIALIZED) send
// msg_HV_STORED with identifier 0 too.
tERROR StoreObject(hOBJECT storage, hOBJECT source, tPID restorer_pid, SerializableRecord* info,
                   hOBJECT* out_container, tQWORD* out_id);

// The direct path of StoreObject: source is an open container of this module. Its file is
// copied byte for byte into the storage folder under the source's own file name (an existing
// file of that name is replaced); the identifier is the one the name gives (ERR_NOT_MATCHED
// when it is not an object file name). With info, UpdateObjectInfo (through the storage's
// method table) writes the record and its result is the result. Then, on success, *out_id
// gets the identifier, *out_container (if given) the object opened writable, the source's
// size is added to the total under a size limit, and msg_HV_STORED (identifier, result) is
// sent; after a failure no msg_HV_STORED is sent. Counts and cursor are reset in every case.
tERROR iStoreHVObject(hOBJECT storage, hOBJECT source, hOBJECT* out_container, tQWORD* out_id,
                      SerializableRecord* info);

// External method 6 (UpdateObjectInfo): replaces the "cNP_HV_INFO" value of stored object id with
// the host's Serialize of info, and flushes the container. ERR_INVALID_PARAMETER for a null info;
// iGetObject's result when the object cannot be opened for writing. The file is hidden
// while it is open, so once it was opened the next count recounts and the next get by index
// reads the folder again. Always ends with msg_HV_INFO_UPDATED (id, result).
tERROR UpdateObjectInfo(hOBJECT storage, tQWORD id, SerializableRecord* info);

}  // namespace hv
