// The life of an HVStorage object (creation, binding to its folder, closing) and its
// property routines. These are the storage's internal methods and property-table routines;
// the host calls them.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// ObjectInit (internal slot 2): creates, on the storage object and stopping at the first
// failure, the lock (m_hLock), the folder path string (m_hFolderPath) and the native folder
// enumerator (m_hFolderPtr). Returns the first failure or the last result.
tERROR StorageObjectInit(hOBJECT obj);

// ObjectInitDone (internal slot 3): runs Init and traces its outcome ("hv\tInit failed with
// %terr" at level 300, "hv\tInit successed on %tstr" with the folder at level 500). When Init
// succeeded and a size limit is set, the folder is counted now (iRefreshCounters), so the
// cached total is right from the start; that count failing is traced by the count and does
// not fail the creation (m_nCount stays 0, so the first count request counts again).
// Returns Init's result.
tERROR StorageObjectInitDone(hOBJECT obj);

// Init: binds m_hFolderPtr to the folder (ChangeTo the path, StepDown into it, mask
// OBJECT_FILE_MASK) under the exclusive lock, then sets m_bInitialized = 1 and m_nCursor =
// -1, leaves the lock, and registers the storage for msgcls_OBJECT_LIFE messages about
// itself and its children. The first failing step's code is returned (ChangeTo and StepDown
// failures are traced with the folder path); a failure of LockEnter is returned with
// nothing else done. ERR_NOT_INITIALIZED when ObjectInit did not make the lock, the path
// and the enumerator.
tERROR Init(hOBJECT obj);

// ObjectPreClose (internal slot 5): closes m_hFolderPtr, m_hFolderPath and m_hLock, in this
// order, each only if set. Returns the result of the last close made, 0 if none was.
tERROR StorageObjectPreClose(hOBJECT obj);

// MsgReceive (internal slot 10): Init registers the storage for the object-life messages
// of itself and its children. Each is sent again on the storage as a message of class
// msgcls_HV_STORAGE with the same id and the sender as context: a msg_OBJECT_DELETING
// without a buffer from a sender whose name is an object file name (a container closed with
// delete-on-close) carries a StorageEventRecord of that identifier and result 0; every other
// one carries the buffer and size received. The send's result is the answer. Messages of
// other classes are answered with 0 and not forwarded. Takes no lock.
tERROR StorageMsgReceive(hOBJECT obj, tDWORD msg_cls, tDWORD msg_id, hOBJECT sender, void* ctx,
                         void* further, void* buffer, tDWORD size);

// Folder getter (PROP_HV_FOLDER): under the shared lock, the folder path in CP_NARROW with
// its terminator into buffer (the string object's ExportToBuffer: out size, size rules and
// result). A failure to enter the lock is returned.
tERROR FolderGetter(hOBJECT obj, tDWORD* out_size, tPROPID prop, void* buffer, tDWORD size);

// Folder setter (PROP_HV_FOLDER): under the exclusive lock, the folder path from buffer
// (CP_NARROW, size bytes or up to a NUL). The enumerator is not bound again: the folder that
// Init bound stays the storage's folder. A failure to enter the lock is returned.
tERROR FolderSetter(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer, tDWORD size);

// Size-limit setter (PROP_HV_SIZE_LIMIT), under the exclusive lock: a size other than 8
// stores nothing, leaves the out size alone and succeeds. Otherwise the 64-bit value becomes
// m_nSizeLimit and the out size 8; when the limit goes from 0 to another value on an
// initialised storage, the folder is counted now (iRefreshCounters) and that result is the
// setter's. Before Init the enumerator is not bound to the folder yet, so there is nothing
// to count: ObjectInitDone counts then. A null buffer with size 8 is ERR_INVALID_PARAMETER.
tERROR SizeLimitSetter(hOBJECT obj, tDWORD* out_size, tPROPID prop, const void* buffer,
                       tDWORD size);

}  // namespace hv
