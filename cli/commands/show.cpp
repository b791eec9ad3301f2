// hvq show SELECTION [--json]: every value recorded for each selected object, decoded.
#include <grp.h>
#include <pwd.h>

#include <cstdio>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/ids.h"
#include "cli/json_out.h"

namespace hvq {
namespace {

// The returned string is a copy, because found->pw_name points into buf, which ends with the call.
// An empty result means no name was found, and WithName then prints the number alone.
std::string UserName(uint32_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A uid with no entry also returns 0, but leaves found null, so both tests are needed. An entry
  // too big for buf returns an error and counts as no name.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::string();
}

std::string GroupName(uint32_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::string();
}

// Pads the label to 12 columns so the values line up; "recorded id", at 11 characters, still
// leaves one space. The value is printed as given, so callers pass recorded text through SafeText
// first.
void Row(const char* label, const std::string& value) {
  char head[32];
  std::snprintf(head, sizeof(head), "%-12s", label);
  PrintLine(std::string(head) + value);
}

// A time of zero is shown as "-", just like one that was not recorded, rather than as the FILETIME
// epoch in 1601.
std::string Time(const std::optional<uint64_t>& t) {
  return t && *t != 0 ? FormatFiletime(*t, true) : std::string("-");
}

std::string WithName(uint32_t number, const std::string& name) {
  return name.empty() ? std::to_string(number)
                      : std::to_string(number) + " (" + SafeText(name) + ")";
}

void PrintObject(const StoredObject& o) {
  // Holds "0x", eight digits and the terminating null: 11 bytes.
  char hex[16];
  Row("id", FormatId(o.id));
  Row("name", o.name.empty() ? "-" : SafeText(o.name));
  Row("size", Plural(o.size, "byte") + " (" + FormatSize(o.size) + ")");
  Row("sha256", o.sha256 ? HexSha256(*o.sha256) : "- (none recorded)");
  if (o.attributes) {
    std::snprintf(hex, sizeof(hex), "0x%08x", *o.attributes);
    Row("attributes", AttributeLetters(*o.attributes) + " (" + hex + ")");
  } else {
    Row("attributes", "-");
  }
  Row("created", Time(o.created));
  Row("modified", Time(o.modified));
  Row("accessed", Time(o.accessed));
  Row("stored", Time(o.stored));
  if (o.security) {
    Row("owner", WithName(o.security->uid, UserName(o.security->uid)));
    Row("group", WithName(o.security->gid, GroupName(o.security->gid)));
    // The parentheses around the conditional are needed, since + binds tighter than ?:.
    Row("mode", ModeOctal(o.security->mode) + " (" + ModeString(o.security->mode) + ")" +
                    (o.security->acl ? " with an access ACL" : ""));
  } else {
    Row("owner", "-");
    Row("group", "-");
    Row("mode", "-");
  }
  if (o.info) {
    Row("reason", o.info->reason.empty() ? "-" : SafeText(o.info->reason));
    Row("stored by", SafeText(o.info->user) + " (uid " + std::to_string(o.info->uid) + ") on " +
                         SafeText(o.info->host) + " with " + SafeText(o.info->tool));
  } else if (o.info_error != errOK) {
    // An unreadable record is told apart from an absent one, which gives a plain "-" below.
    Row("reason", "- (the information record cannot be read: " + CodeName(o.info_error) + ")");
  } else {
    Row("reason", "-");
  }
  Row("restorer", o.restorer ? "plug-in " + std::to_string(*o.restorer) : "-");
  // Printed only on a mismatch; the "id" row above already covers the usual case.
  if (o.recorded_id && *o.recorded_id != o.id)
    Row("recorded id", FormatId(*o.recorded_id) + " (differs from its file name)");
  Row("streams", std::to_string(o.streams.size()));
  for (const SavedStream& st : o.streams) {
    PrintLine("  " + SafeText(st.name) + "  " + Plural(st.size, "byte"));
  }
  for (const auto& [name, size] : o.other)
    Row("property", SafeText(name) + "  " + Plural(size, "byte"));
  for (const std::string& name : o.malformed) Row("malformed", SafeText(name));
}

}  // namespace

void RunShow(Session& s, const ShowArgs& args, Reporter& r) {
  // One identifier shows one object (one JSON object); any other selection a series of
  // them (one JSON array), each text form after an empty line.
  const bool one = args.select.ids.size() == 1 && args.select.ids_from.empty();
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  size_t shown = 0;
  for (uint64_t id : Select(s, args.select, args.filter, "show", r)) {
    StoredObject o;
    // An object that cannot be read is passed over and the rest are still shown. It does not raise
    // shown, so it leaves no stray empty line.
    if (!ReadObject(s, id, "show", r, &o)) continue;
    if (args.json) {
      if (one) {
        PrintLine(DumpJson(ShowJson(o)));
      } else {
        array.push_back(ShowJson(o));
      }
      continue;
    }
    if (shown++ > 0) PrintLine("");
    PrintObject(o);
  }
  // Printed even when no object was read, so the output is still a JSON array, then an empty one.
  if (args.json && !one) PrintLine(DumpJson(array));
}

}  // namespace hvq
