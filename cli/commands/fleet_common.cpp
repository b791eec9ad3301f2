// What push and the fleet commands share: the [fleet] settings made whole, the central
// store opened on them, and the push a command starts on its own.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "cli/commands/fleet.h"
#include "cli/program_dir.h"
#include "fleet/s3_loader.h"

namespace hvq {

bool MakeFleetTarget(const FleetConfig& config, FleetTarget* target, std::string* error) {
  target->config = config;
  if (!config.endpoint || config.endpoint->empty()) {
    *error =
        "no central store is configured (set endpoint and bucket in the [fleet] section "
        "of the configuration file)";
    return false;
  }
  if (!config.bucket || config.bucket->empty()) {
    *error = "the [fleet] section names no bucket";
    return false;
  }
  std::string prefix = config.prefix.value_or("");
  while (!prefix.empty() && prefix.front() == '/') prefix.erase(0, 1);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  target->prefix = prefix;
  if (config.host) {
    target->host = *config.host;
  } else {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
      *error = "the machine has no host name: set host in the [fleet] section";
      return false;
    }
    target->host = name;
  }
  return true;
}

std::unique_ptr<hv::fleet::ObjectStore> OpenCentralStore(const FleetTarget& target,
                                                         std::string* error) {
  const FleetConfig& c = target.config;
  hv::fleet::S3Settings settings;
  settings.endpoint = c.endpoint.value_or("");
  if (c.region) settings.region = *c.region;
  settings.bucket = c.bucket.value_or("");
  settings.ca_file = c.ca_file.value_or("");
  settings.allow_http = c.allow_http.value_or(false);
  hv::fleet::Credentials given;
  given.access_key = c.access_key.value_or("");
  given.secret_key = c.secret_key.value_or("");
  std::optional<hv::fleet::Credentials> keys = hv::fleet::ResolveCredentials(given, error);
  if (!keys) return nullptr;
  settings.credentials = *keys;
  std::unique_ptr<hv::fleet::ObjectStore> store;
  hv::fleet::Status s =
      hv::fleet::LoadS3Store(BesideProgram(hv::fleet::kS3LibraryName), settings, &store);
  if (!s.ok()) {
    *error = DescribeStoreError(s);
    return nullptr;
  }
  return store;
}

std::string DescribeStoreError(const hv::fleet::Status& s) {
  if (s.ok()) return "";
  const hv::fleet::StoreError& e = *s.error;
  std::string text = e.message.empty() ? "the central store failed" : e.message;
  if (!e.code.empty()) text += " (" + e.code + ")";
  if (e.http_status != 0) text += " [HTTP " + std::to_string(e.http_status) + "]";
  return text;
}

void StartAutoPush(Session& s, const GlobalOptions& global) {
  std::vector<std::string> args = {"hvq", "--store", s.folder(), "--quiet"};
  if (global.insecure_store) args.push_back("--insecure-store");
  if (!global.audit_to_system) args.push_back("--no-syslog");
  args.push_back("push");
  args.push_back("--auto");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Twice forked: the push is a child of init, never a zombie of this process, and in a
  // session of its own, so a terminal's hang-up or ^C does not cut it.
  pid_t child = ::fork();
  if (child < 0) return;  // the next push sends what this one would have
  if (child == 0) {
    if (::setsid() < 0) _exit(1);
    if (::fork() != 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace hvq
