// What the crash loop's child and parent share: the sources the child stores (made from a
// seed and an index, so the parent knows every source's bytes without trusting the files),
// the log of acknowledged operations, and reading a real file's content and streams.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hv::crash {

// A file to store: its content and its named streams (name to bytes).
struct FileImage {
  std::string content;
  std::map<std::string, std::string> streams;
  bool operator==(const FileImage&) const = default;
};

// Source `index` of the run with `seed`: mostly small files, some of several copy chunks,
// a few large ones that take a while to copy; none, one or two named streams.
FileImage MakeSource(uint64_t seed, uint64_t index);

// The full name source `index` is stored from: folder/src-NNNNNN.
std::string SourcePath(const std::string& folder, uint64_t index);
// The index a source path names; false for any other name.
bool ParseSourcePath(const std::string& folder, const std::string& path, uint64_t* index);

// Makes (or replaces) the file at path with the image; false on any failure.
bool WriteImage(const std::string& path, const FileImage& image);
// Reads a file's content and named streams; false when it cannot be read.
bool ReadImage(const std::string& path, FileImage* image);

// One line of the log. The child appends a line only after the operation reported success,
// and syncs the log before it goes on.
struct LogEntry {
  char kind = 0;       // 'S': stored; 'R': restored
  uint64_t id = 0;     // the stored object's identifier
  uint64_t index = 0;  // 'S': the source's index
  std::string target;  // 'R': the file it was restored to
};

// Appends the entry to the log at path and syncs it; false on any failure.
bool AppendLog(const std::string& path, const LogEntry& entry);
// The entries of the log's complete lines (a line cut short by a kill is left out).
std::vector<LogEntry> ReadLog(const std::string& path);

}  // namespace hv::crash
