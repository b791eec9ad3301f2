// StreamObjPtr: the module's ObjPtr (IID_OBJPTR, PID_NTFS_STREAM_ENUM) over the named
// alternate data streams of one file. Each item is one named stream; an IO on it reaches the
// file's full name, a colon and the stream's name.
//
// Creation: ObjCreate (ObjectInit), properties, ObjCreateDone (ObjectInitDone). The file comes
// either by name (PROP_STREAM_FILE_NAME, which clears a base IO) or from a base IO: the
// parent, when it is a native file IO not opened on a stream, or a native file IO given as
// PROP_BASE_IO (which frees a file name). Creation over a file without named streams fails
// with ERR_END_OF_LIST unless PROP_STREAM_ALLOW_EMPTY was set. A created enumerator stands
// before its first stream.
//
// The file name row is marked as one the creator must supply; the enumerator tells the host
// with PropRequired(flag) whether it still must be (1) or no longer needs to be (0): taking a
// base IO makes it unneeded, refusing a name or a base IO makes it needed again.
//
// An enumerator is used by one caller at a time and takes no lock.
#pragma once

#include "host/abi/abi.h"
#include "streams/stream_list.h"

namespace hv {

// Navigation states (m_nState, PROP_OBJPTR_STATE).
constexpr tDWORD STATE_NONE = 0;          // created, not yet put at the start of a list
constexpr tDWORD STATE_BEFORE_FIRST = 1;  // before the first stream (also with an empty list)
constexpr tDWORD STATE_ON_ITEM = 2;       // m_pCurrent is a stream of the list
constexpr tDWORD STATE_AFTER_LAST = 3;    // past the last stream

// Units of m_szMask.
constexpr tDWORD kStreamMaskUnits = 260;

// The object data of a stream enumerator (zero-filled by the host at creation); its code
// reaches it through the handle's third word.
struct StreamObjPtrData {
  hOBJECT m_hBaseIo;         // native file IO whose file is listed, or none; not owned
  tDWORD m_nReserved;        // PROP_STREAM_RESERVED: 0 whenever the file or base IO is set
  char16_t* m_pszFileName;   // full name of the file, UTF-16LE, on the enumerator's heap
  tBYTE* m_pList;            // compact stream list, owned, or none
  tDWORD m_nListSize;        // bytes of m_pList
  tDWORD m_nStreamCount;     // records in m_pList (PROP_STREAM_COUNT)
  StreamRecord* m_pCurrent;  // the current record inside m_pList, or none
  tBOOL m_bAllowEmpty;       // creation succeeds for a file without named streams
  char16_t m_szMask[kStreamMaskUnits];  // PROP_MASK, read-only and always empty
  tDWORD m_nTag;                        // PROP_OBJECT_TAG; never looked at
  tDWORD m_nState;                      // navigation state (STATE_*)
  tDWORD m_nLastError;  // Win32 error of the last failing call (PROP_STREAM_LAST_ERROR)
};

// Registers the stream enumerator on root; a failure is traced at level 200 and returned.
// Run by RegisterStreamSubplugin once ntdll has been found.
tERROR RegisterStreamObjPtr(hOBJECT root);

// The tables registered for the stream enumerator: the internal table, and the external
// table of its own routines (the ObjPtr operations), which the host installs as the
// object's interface table.
const InternalTable& StreamObjPtrInternalTable();
const ObjPtrTable& StreamObjPtrMethods();

}  // namespace hv
