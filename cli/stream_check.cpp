#include "cli/stream_check.h"

#include <sys/statfs.h>

#include <memory>

#include "cli/errors.h"
#include "platform/file.h"
#include "platform/file_state.h"
#include "platform/paths.h"
#include "platform/stream_store.h"

namespace hvq {
namespace {

constexpr long kExt4Magic = 0xEF53;
constexpr long kBtrfsMagic = 0x9123683E;
// The largest value of one extended attribute the kernel passes at all.
constexpr uint64_t kXattrValueLimit = 65536;

// Whether extended attributes of the file system f is on cannot hold a stream of size bytes
// named name: above the kernel's limit anywhere; on ext4 (without large attribute inodes)
// all of a file's attributes share one block; btrfs keeps one in a tree node.
bool TooLargeForAttributes(const struct statfs& f, const std::string& name, uint64_t size) {
  const uint64_t value = size + 1;  // the stored value ends with one 0x00 byte
  if (value > kXattrValueLimit) return true;
  const uint64_t entry = value + name.size() + 64;  // the name, its prefix and headers
  if (f.f_type == kExt4Magic) return entry > static_cast<uint64_t>(f.f_bsize);
  if (f.f_type == kBtrfsMagic) return entry > 16 * 1024;
  return false;
}

}  // namespace

std::vector<StreamNotRestored> CheckRestoredStreams(const StoredObject& o,
                                                    const std::string& target) {
  std::vector<StreamNotRestored> missing;
  if (o.streams.empty()) return missing;
  // Only read: the restored file's streams are listed, nothing is written to it again.
  std::vector<hv::platform::StreamEntry> have;
  hv::platform::OpenOptions query;
  query.access = hv::platform::kAccessNone;
  query.no_follow = true;
  std::unique_ptr<hv::platform::File> file;
  DWORD listed = hv::platform::File::OpenStream(target, "", query, &file);
  struct statfs fs {};
  bool fs_known = false;
  if (listed == ERROR_SUCCESS) {
    listed = file->ListStreams(&have);
    if (const std::shared_ptr<hv::platform::FileState>& state = file->state())
      fs_known = ::fstatfs(state->fd, &fs) == 0;
  }
  file.reset();
  const bool xattr = hv::platform::GetStreamStore() == hv::platform::StreamStoreKind::kXattr;
  for (const SavedStream& want : o.streams) {
    bool kept = false;
    for (const hv::platform::StreamEntry& e : have)
      kept = kept || (e.name_bytes == want.name && e.size == want.size);
    if (kept) continue;
    StreamNotRestored lost{want.name, want.size, ""};
    if (listed != ERROR_SUCCESS) {
      std::string why = DescribeNativeError(listed);
      lost.cause = "the restored file's streams cannot be read" + (why.empty() ? "" : ": " + why);
    } else if (hv::platform::ValidateStreamName(want.name) != ERROR_SUCCESS) {
      lost.cause = "its name cannot be a stream's name here";
    } else if (xattr && fs_known && TooLargeForAttributes(fs, want.name, want.size)) {
      lost.cause =
          "this file system's extended attributes cannot hold it (--streams depot, or another "
          "file system, can)";
    } else {
      lost.cause = "it could not be written to the restored file";
    }
    missing.push_back(lost);
  }
  return missing;
}

}  // namespace hvq
