/*
 * Makes the crash loop's sources, moves files with their named streams between memory and disk,
 * and keeps the log of stores and restores. A source follows from its seed and index alone, so it
 * can be made again for a comparison instead of being kept. Its path carries the index, which
 * ParseSourcePath gets back. The log is written one synced line at a time and read up to the first
 * incomplete line, so an entry counts once its end mark and newline are there.
 */
#include "tests/crash/crash_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "platform/file.h"

namespace hv::crash {
namespace {

using platform::File;

std::string RandomBytes(std::mt19937_64& rng, size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

}  // namespace

// The order of the draws is part of the result: an added, dropped or moved one changes the sources
// made from the same seed. The multiplier keeps neighbouring seeds apart; with a plain sum, seed 1
// with index 5 and seed 2 with index 4 would give the same image.
FileImage MakeSource(uint64_t seed, uint64_t index) {
  std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + index);
  FileImage image;
  // Of 20 kinds, 12 are small, 7 medium and 1 large. Indexes 3, 27, 51 and so on replace the size
  // drawn here with one from 12 MiB to just under 13 MiB.
  const uint64_t kind = rng() % 20;
  size_t size;
  if (kind < 12) {
    size = rng() % 8192;  // within one copy chunk, sometimes empty
  } else if (kind < 19) {
    size = 16384 + rng() % 65536;  // several chunks
  } else {
    size = 512 * 1024 + rng() % (512 * 1024);  // long enough to be killed in the copy
  }
  // Now and then one large enough to be written past the page cache (its container and its
  // restored copy), from a thread of the writer's own: a kill finds blocks in flight.
  if (index % 24 == 3) size = (size_t{12} << 20) + rng() % (size_t{1} << 20);
  image.content = RandomBytes(rng, size);
  const uint64_t streams = rng() % 3;
  for (uint64_t s = 0; s < streams; ++s) {
    // At least 1 and at most 2000 bytes, so a source's stream is never empty.
    image.streams["s" + std::to_string(s)] = RandomBytes(rng, 1 + rng() % 2000);
  }
  return image;
}

// Index 42 gives "/src-000042". Six digits are the least printed, so indexes up to 999999 keep the
// length that ParseSourcePath expects.
std::string SourcePath(const std::string& folder, uint64_t index) {
  char name[32];
  std::snprintf(name, sizeof(name), "/src-%06" PRIu64, index);
  return folder + name;
}

// Takes exactly six digits behind the prefix and leaves *index alone when it returns false.
bool ParseSourcePath(const std::string& folder, const std::string& path, uint64_t* index) {
  const std::string prefix = folder + "/src-";
  if (path.size() != prefix.size() + 6 || path.compare(0, prefix.size(), prefix) != 0) return false;
  uint64_t value = 0;
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(path[i] - '0');
  }
  *index = value;
  return true;
}

bool WriteImage(const std::string& path, const FileImage& image) {
  std::unique_ptr<File> f;
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kCreateAlways;
  o.access = platform::kAccessReadWrite;
  if (File::Open(path, platform::PathKind::kFileName, o, &f) != 0) return false;
  if (!image.content.empty() && f->Write(0, image.content.data(), image.content.size()) != 0)
    return false;
  if (f->Close() != 0) return false;
  // The file exists now, and its streams are to be added to it, so creating anew gives way to
  // opening.
  o.disposition = platform::Disposition::kOpenAlways;
  for (const auto& [name, data] : image.streams) {
    std::unique_ptr<File> s;
    if (File::OpenStream(path, name, o, &s) != 0) return false;
    if (s->Write(0, data.data(), data.size()) != 0 || s->Close() != 0) return false;
  }
  return true;
}

// On false the image may be partly overwritten already, so its content is of use only after true.
bool ReadImage(const std::string& path, FileImage* image) {
  std::unique_ptr<File> f;
  platform::OpenOptions o;
  if (File::Open(path, platform::PathKind::kFileName, o, &f) != 0) return false;
  uint64_t size = 0;
  if (f->GetSize(&size) != 0) return false;
  image->content.assign(size, '\0');
  size_t got = 0;
  // A short read is a failure here, since a truncated file must not pass for a whole one.
  if (size != 0 && (f->Read(0, image->content.data(), size, &got) != 0 || got != size))
    return false;
  std::vector<platform::StreamEntry> streams;
  if (f->ListStreams(&streams) != 0) return false;
  image->streams.clear();
  for (const platform::StreamEntry& s : streams) {
    std::unique_ptr<File> sf;
    if (File::OpenStream(path, s.name_bytes, o, &sf) != 0) return false;
    std::string data(s.size, '\0');
    size_t n = 0;
    if (s.size != 0 && (sf->Read(0, data.data(), data.size(), &n) != 0 || n != s.size))
      return false;
    image->streams[s.name_bytes] = data;
  }
  return true;
}

bool AppendLog(const std::string& path, const LogEntry& entry) {
  // Only the fixed part goes in here, at most 40 characters for a store; the target can be of any
  // length and is appended to the string.
  char line[64];
  int n = entry.kind == 'S' ? std::snprintf(line, sizeof(line), "S %016" PRIx64 " %" PRIu64 " ",
                                            entry.id, entry.index)
                            : std::snprintf(line, sizeof(line), "R %016" PRIx64 " ", entry.id);
  std::string text(line, static_cast<size_t>(n));
  if (entry.kind == 'R') text += entry.target + " ";
  text += ".\n";  // the end mark: a line cut short has none
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The whole line goes out in one write and is synced before success is reported, so a logged
  // entry survives a kill that follows.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

std::vector<LogEntry> ReadLog(const std::string& path) {
  std::vector<LogEntry> entries;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The end-of-file flag is set when the last line lacks its newline, so a line is dropped even
    // if only that is missing. Nothing behind a cut line is read either.
    if (in.eof() || line.size() < 2 || line.substr(line.size() - 2) != " .") break;  // cut short
    std::istringstream fields(line);
    LogEntry e;
    std::string id;
    fields >> e.kind >> id;
    e.id = std::stoull(id, nullptr, 16);
    if (e.kind == 'S') {
      fields >> e.index;
    } else {
      // Reads up to the next blank, so a target path must not contain any.
      fields >> e.target;
    }
    entries.push_back(e);
  }
  return entries;
}

}  // namespace hv::crash
