// The recount of the storage folder, which fills the cached counts.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// Counts the visible object files of the storage folder into m_nCount, m_nSystemCount,
// m_nReadOnlyCount and m_nTotalSize, holding the exclusive lock for the whole walk.
//
// The enumerator is reset and walked to the end. A file with the hidden attribute is one a
// writer has open, or one whose writer never closed it: it is opened for reading (CreateIO
// of the current file, access 1, open mode 1); if that fails it is skipped, uncounted and
// still hidden; if it opens, it is closed at once, its hidden bit is cleared (that result is
// not used) and it is counted. The first failing Next ends the walk as the end of the
// folder. Then the four counts are stored together and m_nCursor becomes -2 (the walk moved
// the enumerator); the result is 0.
//
// A failing Reset is returned, with the stored counts and the cursor as they were. Traces
// "hv\tcCOUNT_REFRESH: Total(%u), TotalSize(%I64u)" at level 400 in every case (0 and 0 after
// a failed reset), and on failure "hv\tHVStorage::iRefreshCounters failed with %terr" at 300.
// A failure to enter the lock is returned at once. ERR_NOT_INITIALIZED on a storage whose
// ObjectInit did not make its lock and enumerator.
tERROR iRefreshCounters(hOBJECT storage);

}  // namespace hv
