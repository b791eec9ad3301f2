// The named streams of a restored file, checked against those its stored object saved: a
// restore whose streams did not all arrive is not reported as a success.
#pragma once

#include <string>
#include <vector>

#include "cli/stored_object.h"

namespace hvq {

struct StreamNotRestored {
  std::string name;  // bytes, as the file system names it
  uint64_t size = 0;
  std::string cause;  // in words
};

// The saved streams of o that the file at target lacks or holds with another size, each with
// its likely cause (the module writes every stream it can and tells none of its failures).
// The file is only read, never written: it is reached by its path again, which need not
// lead to the restored file any more. A target whose streams cannot be listed gives every
// saved stream, with that cause.
std::vector<StreamNotRestored> CheckRestoredStreams(const StoredObject& o,
                                                    const std::string& target);

}  // namespace hvq
