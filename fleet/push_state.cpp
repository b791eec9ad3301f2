/*
 * Turns the push state into one JSON document and back. Loading resets the caller's state first,
 * so a missing file reads as nothing pushed yet, and what cannot be parsed becomes an error text,
 * not an exception. Saving builds the whole text in memory, writes it to a neighbouring file,
 * flushes that and renames it over the old one. The two sides share key names and the order of the
 * mark array, so a change to one needs the same change in the other.
 */
#include "fleet/push_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hv::fleet {

using json = nlohmann::ordered_json;

FileMark FileMark::Of(const struct stat& st) {
  FileMark m;
  m.size = static_cast<uint64_t>(st.st_size);
  m.inode = static_cast<uint64_t>(st.st_ino);
  // Whole nanoseconds in one number: 5 s and 20 ns give 5000000020.
  m.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The change time moves even when a program sets the modification time back.
  m.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return m;
}

std::string PushStateFolder(const std::string& store_folder) { return store_folder + "/.hvq-push"; }

std::string PushStatePath(const std::string& store_folder) {
  return PushStateFolder(store_folder) + "/state.json";
}

namespace {

json MarkJson(const FileMark& m) { return json::array({m.size, m.inode, m.mtime_ns, m.ctime_ns}); }

// Anything but an array of four gives the zero mark; a wrong type inside the array throws, which
// LoadPushState catches.
FileMark MarkOf(const json& j) {
  FileMark m;
  if (j.is_array() && j.size() == 4) {
    m.size = j[0].get<uint64_t>();
    m.inode = j[1].get<uint64_t>();
    m.mtime_ns = j[2].get<int64_t>();
    m.ctime_ns = j[3].get<int64_t>();
  }
  return m;
}

// Reads errno, so it must run before a close or other call can overwrite it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

bool LoadPushState(const std::string& path, PushState* state, std::string* error) {
  *state = PushState();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return true;
    *error = Errno(path);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // With exceptions off, bad JSON comes back as a discarded value, tested below before any field
  // is read.
  json j = json::parse(text.str(), nullptr, false);
  try {
    if (j.is_discarded() || !j.is_object() || j.value("format", 0) != 1) {
      *error = path + ": not a push state (remove it to push everything again)";
      return false;
    }
    state->target = j.value("target", "");
    state->audit_sent = j.value("audit_sent", uint64_t{0});
    state->catalog_digest = j.value("catalog_digest", "");
    if (j.contains("audit_unkept"))
      for (json& u : j["audit_unkept"])
        state->audit_unkept.push_back({u.value("key", ""), u.value("version_id", "")});
    // A missing "objects" key becomes null here and loops zero times.
    for (json& o : j["objects"]) {
      PushedObject p;
      if (!ParseEntry(std::move(o["entry"]), &p.entry, error)) {
        *error = path + ": " + *error;
        return false;
      }
      p.mark = MarkOf(o["mark"]);
      // The key comes from the entry itself, so of two entries with one id the later wins.
      state->objects[p.entry.id] = std::move(p);
    }
    if (j.contains("upload") && j["upload"].is_object()) {
      json& u = j["upload"];
      PendingUpload up;
      up.id = u.value("id", "");
      up.key = u.value("key", "");
      up.upload_id = u.value("upload_id", "");
      up.mark = MarkOf(u["mark"]);
      up.container_sha256 = u.value("container_sha256", "");
      up.part_size = u.value("part_size", uint64_t{0});
      state->upload = up;
    }
  } catch (const json::exception& x) {
    *error = path + ": a push state of a wrong form (" + x.what() + ")";
    return false;
  }
  return true;
}

bool SavePushState(const std::string& path, const PushState& state, std::string* error) {
  json j = json::object();
  j["format"] = 1;
  j["target"] = state.target;
  j["audit_sent"] = state.audit_sent;
  j["catalog_digest"] = state.catalog_digest;
  if (!state.audit_unkept.empty()) {
    json unkept = json::array();
    for (const UnkeptSegment& u : state.audit_unkept)
      unkept.push_back(json{{"key", u.key}, {"version_id", u.version_id}});
    j["audit_unkept"] = std::move(unkept);
  }
  json objects = json::array();
  for (const auto& [id, p] : state.objects)
    objects.push_back(json{{"entry", EntryJson(p.entry)}, {"mark", MarkJson(p.mark)}});
  j["objects"] = std::move(objects);
  if (state.upload) {
    const PendingUpload& u = *state.upload;
    j["upload"] = json{{"id", u.id},
                       {"key", u.key},
                       {"upload_id", u.upload_id},
                       {"mark", MarkJson(u.mark)},
                       {"container_sha256", u.container_sha256},
                       {"part_size", u.part_size}};
  }
  // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
  const std::string text = j.dump(-1, ' ', true, json::error_handler_t::replace) + "\n";
  const std::string tmp = path + ".new";
  // In the same folder, so the rename stays within one filesystem; leftovers of an interrupted
  // save are truncated.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = Errno(tmp);
    return false;
  }
  size_t at = 0;
  // A write may take only part: of 10000 bytes, 4096 taken leaves 5904 for the next round.
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = Errno(tmp);
      ::close(fd);
      return false;
    }
    at += static_cast<size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete contents.
  if (::fdatasync(fd) != 0) {
    *error = Errno(tmp);
    ::close(fd);
    return false;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = Errno(path);
    return false;
  }
  // Flushing the folder makes the rename itself last through a power loss.
  const std::string folder = path.substr(0, path.rfind('/'));
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace hv::fleet
