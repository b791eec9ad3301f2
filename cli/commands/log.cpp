// hvq log [--since TIME] [--json]: the store's audit trail, oldest first: one line per
// event ("TIME  ACTION  ID  RESULT  NAME  REASON"), or with --json the log's own JSON lines.
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/audit.h"
#include "cli/commands/commands.h"
#include "cli/escape.h"
#include "cli/time_spec.h"

namespace hvq {
namespace {

// The log's time form of a Unix time, which orders as text.
std::string IsoTime(int64_t t) {
  time_t seconds = static_cast<time_t>(t);
  struct tm tm {};
  ::gmtime_r(&seconds, &tm);
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string("-");
}

}  // namespace

void RunLog(Session& s, const LogArgs& args, Reporter& r) {
  std::string since;
  if (!args.since.empty()) {
    std::optional<int64_t> t = ParseTimeSpec(args.since, static_cast<int64_t>(::time(nullptr)));
    if (!t) {
      r.Fail("read the log", "", "not a time: " + args.since, ERR_INVALID_PARAMETER);
      return;
    }
    since = IsoTime(*t);
  }
  const std::string path = s.folder() + "/" + AuditLog::kFileName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // nothing audited yet
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      r.Fail("read the log", path + ":" + std::to_string(number), "not a JSON object",
             ERR_CORRUPTED);
      continue;
    }
    const std::string time = Field(j, "time");
    if (!since.empty() && time < since) continue;
    if (args.json) {
      PrintLine(line);
      continue;
    }
    std::string reason = Field(j, "reason");
    PrintLine(time + "  " + Field(j, "action") + "  " + Field(j, "id") + "  " + Field(j, "result") +
              "  " + SafeText(Field(j, "name")) +
              (reason.empty() || reason == "-" ? "" : "  " + SafeText(reason)));
  }
}

}  // namespace hvq
