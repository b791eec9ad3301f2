// A durability batch of the native IO: many new containers made durable by one flush of
// the file system instead of two syncs each (Kernel::BeginDurabilityBatch).
//
// A container that is being written is hidden (FILE_ATTRIBUTE_HIDDEN), and the storage
// lists only containers that are not; it clears the attribute when it closes the
// container, after its last Flush. Without syncs that clearing could reach the disk before
// the data does, and a crash would leave a listed container that does not load. So while
// a batch is open, for every container file the native IO creates:
//  - Flush writes what is held back to the file but does not wait for the disk;
//  - every attribute change made through the kernel keeps FILE_ATTRIBUTE_HIDDEN on the disk,
//    and a change that clears it is kept aside as a pending unhide: every attribute read
//    through the kernel (the native IO, the folder enumerator) sees the file without it,
//    as the storage expects of a closed container;
//  - Commit syncs each file system the batch wrote to (syncfs), and only then clears the
//    attribute on the disk for each pending unhide.
// A crash before the commit's sync leaves the batch's containers hidden (finished or not),
// which the storage never lists as they are; after the sync, a crash can leave only
// finished containers hidden. Files that are not containers, and containers created
// outside a batch, are never affected.
//
// Batches are process-wide, shared by every thread: new containers join the one opened last
// until it is committed, and several may wait for their commit at a time (one is committed
// while the files of the next are written). All members are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "platform/win32.h"

namespace hv::kernel::native {

// Opens a new batch, which new containers join from now on (one opened before keeps its
// files and waits for its commit), and returns its number.
uint64_t BeginBatch();

// Adds the container file just created at path (device dev, inode ino) to the batch opened
// last, unless it was committed; false when there is none (the file is then on its own:
// synced at each Flush).
bool AddToBatch(dev_t dev, ino_t ino, const std::string& path);

// Drops a file of the batch that was removed (nothing to sync or unhide for it).
void DropFromBatch(dev_t dev, ino_t ino);

// Sets the attributes of an open file through the batch. For a file of the batch it
// writes attributes | FILE_ATTRIBUTE_HIDDEN and keeps the unhide pending when attributes
// lacks it (or drops a pending one when attributes has it), sets *result and returns true;
// for any other file it returns false and the caller sets them itself.
bool SetAttributesInBatch(platform::File& file, DWORD attributes, DWORD* result);

// Sets the attributes of the file (dev, ino), whose attributes on the disk read as on_disk,
// through the batch without touching the file, when that is all it takes: for a file of the
// batch whose on_disk already equals what SetAttributesInBatch would write, it keeps or
// drops the pending unhide as that would and returns true; else it changes nothing and
// returns false (the caller then opens the file and sets them).
bool KeepAttributesInBatch(dev_t dev, ino_t ino, DWORD attributes, DWORD on_disk);

// The attributes a read through the kernel gives for the file (dev, ino), whose attributes
// on the disk are *attributes: without FILE_ATTRIBUTE_HIDDEN while its unhide is pending
// (FILE_ATTRIBUTE_NORMAL when nothing else is left), else unchanged.
void AttributesSeenInBatch(dev_t dev, ino_t ino, DWORD* attributes);

// Whether the file (dev, ino) is a new container of a batch not yet committed.
bool InBatch(dev_t dev, ino_t ino);

// Ends the batch: syncs the file system of every folder it wrote to, then clears the hidden
// attribute of each of its files with a pending unhide that is still at its path. Returns
// ERROR_SUCCESS, or the first failure: of a sync (no attribute is then cleared: the
// batch's files stay hidden), or of clearing an attribute (the other files are still
// unhidden). A file that was removed or replaced meanwhile is left alone. A batch that was
// committed already, or never opened, has nothing left to do.
DWORD CommitBatch(uint64_t batch);

// Ends every batch without a sync: their files stay hidden on the disk, as after a crash (a
// kernel that closes with batches open).
void AbandonBatch();

}  // namespace hv::kernel::native
