// OutputFile: a file that hvq writes whole or not at all. It is built under a temporary name
// beside its target and takes the target's name only when every byte is written and durable;
// until then, and after any failure, the target is as it was, and the temporary file is
// removed on every path that does not commit it.
#pragma once

#include <string>

namespace hvq {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes the temporary file unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Starts the file that is to become target: refuses an existing target unless overwrite
  // (*cause "TARGET already exists (use --overwrite to replace it)"), a folder in the way
  // even with it ("TARGET is a directory"), then makes the temporary file (mode 0600: it may
  // hold what was quarantined) in the target's folder. On failure returns the errno and
  // sets *cause to a text that names the path.
  int Open(const std::string& target, bool overwrite, std::string* cause);
  // Writes all of n bytes, going on after interrupted calls unless hvq was interrupted.
  // Returns 0 or the errno (with *cause set).
  int Write(const char* p, size_t n, std::string* cause);
  // Makes the data durable and gives it the target's name: replacing the target when
  // overwrite was given, else only if the name is still free. Returns 0 or the errno (with
  // *cause set); the temporary file is gone either way.
  int Commit(std::string* cause);

 private:
  // Removes the temporary file (once) and closes it.
  void Discard();

  std::string target_;
  std::string temp_;
  bool overwrite_ = false;
  int fd_ = -1;
};

}  // namespace hvq
