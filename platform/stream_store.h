// The store that keeps the named streams of files, chosen once at start-up.
//
// xattr (the default): stream "name" of a file is its extended attribute
//   "user.DosStream." + name + ":$DATA"; the value is the stream's bytes followed by one
//   0x00 marker byte. A value that does not end in 0x00 (written by a tool that does not
//   add the marker) is read whole, so no byte is lost; the price is that such a value whose
//   own last byte is 0x00 reads one byte short. A stream is at most kMaxXattrStreamSize
//   bytes, and less where the file system keeps less (ext4 without ea_inode: about 4 KiB
//   for all attributes of a file); a stream that does not fit fails with
//   ERROR_FILE_SYSTEM_LIMITATION and the old value stays whole. Stream names are at most
//   kMaxXattrStreamName bytes (the attribute name is at most 255). The streams live in the
//   file's inode, so they follow it through renames and hard links, and go with it.
//
// depot: for file systems without extended attributes and for streams of any size. The
//   streams of "dir/name" are the regular files of the folder "dir/.name.streams", one
//   file per stream named by the stream's name. The folder is made when the first stream
//   is written and removed with the last one. Deleting, moving and copying the file
//   through the platform carries the folder along; tools that work on the file alone do
//   not. A symbolic link (or anything but a folder) in the folder's place, or in a
//   stream's place inside it, is refused, never followed. A file whose name is longer than
//   246 bytes cannot have depot streams (the folder name would pass 255 bytes).
//
// Both stores list streams in a stable order: xattr in the order the file system lists
// the attributes, depot sorted by name. Names that no stream path could spell (see
// ValidateStreamName) are left out of listings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/win32.h"

namespace hv::platform {

enum class StreamStoreKind {
  kXattr,
  kDepot,
};

// Chooses the store for the whole process. Call it before any file is opened; files
// opened before keep the store they were opened with.
HV_PLATFORM_API void SetStreamStore(StreamStoreKind kind);
HV_PLATFORM_API StreamStoreKind GetStreamStore();

constexpr size_t kMaxXattrValue = 65536;                    // the Linux limit of a value
constexpr size_t kMaxXattrStreamSize = kMaxXattrValue - 1;  // less the marker byte
constexpr size_t kMaxXattrStreamName = 255 - 15 - 6;        // less prefix and suffix

// "user.DosStream." + name + ":$DATA".
HV_PLATFORM_API std::string XattrNameOfStream(std::string_view name);

// The depot folder of a file path: "dir/.name.streams". Empty when the path's last
// component is empty, "." or "..".
HV_PLATFORM_API std::string DepotFolderOf(std::string_view file_path);

// Whether a folder entry's name has the form of a depot folder (".name.streams"), so
// that folder listings can leave such entries out.
HV_PLATFORM_API bool IsDepotFolderName(std::string_view entry_name);

}  // namespace hv::platform
