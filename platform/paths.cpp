// Stream path splitting, name checks and temporary names.
#include "platform/paths.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace hv::platform {

namespace {

// Whether text ends with suffix, ASCII letters compared without regard to case.
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = text[i], b = suffix[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

StreamPath SplitStreamPath(std::string_view path) {
  StreamPath out;
  size_t slash = path.rfind('/');
  size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  constexpr std::string_view kMainStream = "::$DATA";
  if (EndsWithNoCase(path, kMainStream) && path.size() - kMainStream.size() >= start) {
    // The file's unnamed stream, spelled out: everything before it is the file's name,
    // colons included.
    out.file.assign(path.substr(0, path.size() - kMainStream.size()));
    return out;
  }
  size_t colon = path.rfind(':');
  if (colon == std::string_view::npos || colon < start) {
    out.file.assign(path);
    return out;
  }
  out.file.assign(path.substr(0, colon));
  out.stream.assign(path.substr(colon + 1));
  out.has_stream = true;
  return out;
}

DWORD ValidateStreamName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return ERROR_INVALID_NAME;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == ':') return ERROR_INVALID_NAME;
  }
  return ERROR_SUCCESS;
}

DWORD ValidatePath(std::string_view path) {
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (path.find('\0') != std::string_view::npos) return ERROR_INVALID_NAME;
  return ERROR_SUCCESS;
}

void SplitFolder(std::string_view path, std::string* folder, std::string* name) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    folder->assign(".");
    name->assign(path);
  } else if (slash == 0) {
    folder->assign("/");
    name->assign(path.substr(1));
  } else {
    folder->assign(path.substr(0, slash));
    name->assign(path.substr(slash + 1));
  }
}

namespace {

std::atomic<unsigned> g_temp_counter{0};
std::atomic<pid_t> g_pid{0};

// The process's id, asked of the system once (a child made by fork asks again): every new
// file of a store is made under a temporary name that carries it.
pid_t ProcessId() {
  static std::once_flag forget_in_child;
  std::call_once(forget_in_child, [] { pthread_atfork(nullptr, nullptr, [] { g_pid.store(0); }); });
  pid_t pid = g_pid.load();
  if (pid == 0) {
    pid = ::getpid();
    g_pid.store(pid);
  }
  return pid;
}

}  // namespace

std::string TemporaryPath(const std::string& folder) {
  std::string name = std::string(kTemporaryPrefix) + std::to_string(ProcessId()) + "-" +
                     std::to_string(g_temp_counter.fetch_add(1));
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace hv::platform
