// The recount of the storage folder, which fills the cached counts.
#pragma once

#include "host/abi/abi.h"

namespace hv {

// Counts the visible object files of the storage folder into m_nCount, m_nSystemCount,
// m_nReadOnlyCount and m_nTotalSize, holding the exclusive lock for the whole walk.
//
// The enumerator is reset and walked to the end. An empty object file is skipped
// (IsEmptyObjectFile). A file with the hidden attribute is one a writer has open, or one
// whose writer never closed it, finished or torn: it is opened for reading as a stored
// object (iGetObject, existing, not writable) and made visible again only when it is a
// finished container: it opens (no writer holds it), its property region loads whole and
// records the identifier of the file's name ("cNP_HV_ID") and the restorer's plug-in id
// ("cNP_HV_RESTORER_PID", the store's last value), and its data region lies inside the
// file. Then its hidden bit is cleared (that result is not used) and it is counted; any
// other hidden file is skipped, uncounted and still hidden, and is never written. At the
// end of the folder (Next gives ERR_END_OF_LIST) the four counts are stored together and
// the result is 0. A file that is gone between the listing and the read of its attributes
// (removed by another process: EntryVanished) is passed by, uncounted. Any other failure
// of Next, or attributes that cannot be read, end the walk with that failure and leave the stored
// counts as they were, since they would miss files. Either way m_nCursor becomes -2 (the walk moved
// the enumerator).
//
// A failing Reset is returned, with the stored counts and the cursor as they were. Traces
// "hv\tcCOUNT_REFRESH: Total(%u), TotalSize(%I64u)" at level 400 in every case (what was
// counted before a failure; 0 and 0 after a failed reset), and on failure
// "hv\tHVStorage::iRefreshCounters failed with %terr" at 300. A failure to enter the lock is
// returned at once. ERR_NOT_INITIALIZED on a storage whose ObjectInit did not make its lock and
// enumerator.
tERROR iRefreshCounters(hOBJECT storage);

// Whether the folder enumerator stands on an empty file: a writer creates its object file
// and hides it before it writes anything, so an empty one holds no container yet (its
// writer may have been stopped in between) and is no stored object. A size that cannot be
// read is not taken for empty.
bool IsEmptyObjectFile(hOBJECT ptr);

// Whether the folder enumerator's last failure was that its current entry is no longer in
// the folder (PROP_NATIVE_ERROR ERROR_FILE_NOT_FOUND: the file is gone, its folder is
// not), as when another process removed the file after the folder was listed.
bool EntryVanished(hOBJECT ptr);

}  // namespace hv
