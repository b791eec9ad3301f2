// What the store folder holds under an object's file name, looked at beside the storage and
// without following links: whether it is a file at all, what its container header says, and
// what in the container cannot be trusted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/stored_object.h"

namespace hvq {

// The entry of the store folder named after identifier id, as lstat sees it.
struct ObjectEntry {
  enum Kind { kMissing, kFile, kLink, kFolder, kOther } kind = kMissing;
  std::string link_target;  // kLink: what the link names (its bytes)
  int error = 0;            // the errno of a look that failed (kind kMissing then)
};

// Looks at the entry of id in folder without following it.
ObjectEntry LookAtObjectFile(const std::string& folder, uint64_t id);
// The same for any name of the folder.
ObjectEntry LookAtEntry(const std::string& folder, const std::string& name);

// What an entry that is no file is, in words ("a symbolic link to /etc/shadow", "a folder").
std::string DescribeEntry(const ObjectEntry& entry);

// Whether the entry of id is a regular file (not followed through a link) whose DOS
// attributes hold FILE_ATTRIBUTE_HIDDEN, as a store keeps its new file until it is complete.
bool IsHiddenObjectFile(const std::string& folder, uint64_t id);

// Whether the entry of id is what a listing of the store shows: a regular file (not a link)
// that holds something and is not hidden. A look at one entry, where a listing walks all.
bool IsListedObjectFile(const std::string& folder, uint64_t id);

// Removes the entry of id when it is no file (a link, or anything but a regular file or a
// folder): 0, or the errno of the failure (EISDIR for a folder, which is left alone;
// ENOENT when the entry is gone or is a file now). A link is removed, never what it names.
int RemoveStrayEntry(const std::string& folder, uint64_t id);

// The reasons, in words, not to trust what stored object o (read from id's file in folder)
// says about itself: an identifier other than its file name's, a container header of a
// version or size the module never writes. Empty when there are none. A container is read
// without following a link; one that cannot be read gives no header reason (reading it
// through the storage reports that).
std::vector<std::string> ObjectDoubts(const std::string& folder, uint64_t id,
                                      const StoredObject& o);
// The same for a caller that holds the store folder open (folder_fd, opened with O_PATH or
// O_DIRECTORY): the file is opened by its name in it, without a walk of the whole path.
std::vector<std::string> ObjectDoubtsAt(int folder_fd, uint64_t id, const StoredObject& o);

}  // namespace hvq
