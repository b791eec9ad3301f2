// hvq: the quarantine tool. It loads the module into a kernel, opens one storage on the
// store folder and runs one command on it.
//
//   hvq [--store DIR] [--insecure-store] [--streams xattr|depot] [--limit SIZE] [--trace LEVEL]
//   COMMAND ...
//
// Exit status: 0 when everything succeeded, 1 when anything failed, 2 for a usage error,
// 3 when every failure was of something not found (a file, an identifier), 4 when every
// failure was a file stored already.
#include <errno.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "cli/commands/commands.h"
#include "cli/commands/fleet.h"
#include "cli/config.h"
#include "cli/escape.h"
#include "cli/format.h"
#include "cli/info_record.h"
#include "cli/json_out.h"
#include "cli/selection.h"
#include "cli/time_spec.h"

#ifndef HVQ_VERSION
// Used when the build sets no version. It must be a string literal, because main joins it to "hvq
// " at compile time.
#define HVQ_VERSION "0"
#endif

namespace {

using hvq::kExitFailure;
using hvq::kExitUsage;

// Declared ahead of its definition because AddSelection uses it.
CLI::Validator NotEmpty();

// A usage error: one line (with json, one object) pointing to the --help of the command
// (empty: of hvq).
int UsageError(const std::string& message, const std::string& command, bool json) {
  // The help names the command when there is one: "store" gives "hvq store --help".
  const std::string help = command.empty() ? "hvq --help" : "hvq " + command + " --help";
  if (json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["error"] = message;
    j["code"] = "usage";
    j["number"] = kExitUsage;
    j["help"] = help;
    std::fprintf(stderr, "%s\n", hvq::DumpJsonLine(j).c_str());
  } else {
    // The message can repeat words from the command line, so it goes through SafeText before it
    // reaches the terminal; the JSON form relies on DumpJsonLine's escaping instead.
    std::string line = "hvq: " + hvq::SafeText(message) + " (see '" + help + "')";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return kExitUsage;
}

// The edit distance of two words (insertions, deletions, substitutions, and swaps of two
// neighbours).
size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i letters of a and the first j of b. Row 0 and
  // column 0 are pure insertions and deletions, and the answer ends up in the last cell.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of dropping a letter of a, adding one of b, or pairing the two, which is free
      // when they are equal.
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two swapped neighbours cost 1 instead of two substitutions: "stroe" is one step from
      // "store". The test on i and j keeps the look two rows and columns back inside the table.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The command closest to a word that is none: the one it begins, else the nearest within
// two edits. Empty when none is near.
std::string Closest(const std::string& word, const std::vector<std::string>& commands) {
  // One letter is too little to count as a beginning. With "re" the first command in the list that
  // starts so, restore, is returned.
  for (const std::string& c : commands)
    if (word.size() >= 2 && c.rfind(word, 0) == 0) return c;
  std::string best;
  // One more than the two edits allowed, so the strict comparison below rejects a distance of 3;
  // among equals the command listed first stays.
  size_t best_distance = 3;
  for (const std::string& c : commands) {
    size_t d = Distance(word, c);
    if (d < best_distance) best = c, best_distance = d;
  }
  return best;
}

// The first word of the command line that is not a global option or its value: the
// command; empty when there is none.
std::string CommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // After "--" nothing is an option any more, so the next word is taken as it is.
    if (a == "--") return i + 1 < argc ? argv[i + 1] : "";
    // These global options take their value from the next word, which must be skipped, or "hvq
    // --store DIR list" would take DIR for the command. A new global option with a value has to be
    // added here. The form --store=DIR is one word and is passed over by the test for a leading
    // dash.
    if (a == "--store" || a == "--streams" || a == "--limit" || a == "--trace") {
      ++i;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return a;
  }
  return std::string();
}

// Adds the selection grammar to a command (see cli/selection.h).
// update leaves --reason out (reason_filter false): there it names the new reason.
void AddSelection(CLI::App* c, hvq::SelectionArgs* sel, const char* ids_help,
                  bool reason_filter = true) {
  // The texts are stored unparsed; MakeFilter turns them into a filter after parsing, when the
  // current time is known for ages such as 30d.
  c->add_option("ID", sel->ids, ids_help)->type_name("ID")->check(NotEmpty());
  c->add_option("--ids-from", sel->ids_from,
                "read identifiers from FILE, one a line (- for standard input)")
      ->type_name("FILE")
      ->check(NotEmpty());
  c->add_flag("-0,--null", sel->null, "--ids-from's identifiers are separated by NUL bytes");
  if (reason_filter) {
    c->add_option("--reason", sel->reason, "objects whose recorded reason matches GLOB")
        ->type_name("GLOB")
        ->check(NotEmpty());
  }
  c->add_option("--path", sel->path,
                "objects whose original full name matches GLOB ('*' within a folder's name, "
                "'**' across folders)")
      ->type_name("GLOB")
      ->check(NotEmpty());
  c->add_option("--since", sel->since,
                "objects stored at TIME or later (ISO 8601, or an age such as 30d, 12h)")
      ->type_name("TIME")
      ->check(NotEmpty());
  c->add_option("--before", sel->before, "objects stored before TIME")
      ->type_name("TIME")
      ->check(NotEmpty());
  c->add_option("--larger", sel->larger, "objects of more than SIZE bytes (K, M, G, T)")
      ->type_name("SIZE")
      ->check(NotEmpty());
  c->add_option("--smaller", sel->smaller, "objects of fewer than SIZE bytes")
      ->type_name("SIZE")
      ->check(NotEmpty());
  c->add_flag("--all", sel->all, "every stored object");
}

// A --reason must fit the information record.
CLI::Validator ReasonFits() {
  // CLI11 takes an empty string from a validator as success and any other text as the error
  // message. The empty second argument adds nothing to the option's line in the help.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The field's size includes the NUL, so 1023 bytes pass and 1024 are refused here, before
        // any file is touched.
        if (text.size() >= hvq::kReasonSize) {
          return "the reason is longer than " + std::to_string(hvq::kReasonSize - 1) + " bytes";
        }
        return std::string();
      },
      "");
}

// An option or argument given as an empty text is a usage error: an empty path or
// identifier is never meant as the default it would otherwise fall back to.
CLI::Validator NotEmpty() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return text.empty() ? "an empty value is not allowed" : std::string();
      },
      "");
}

}  // namespace

// Works in stages whose order matters: declare the options, bound to the argument structs; catch
// an unknown command; parse; turn selections into filters; let the configuration fill the gaps;
// then either run a fleet command and return, or open a session and run the local command. A usage
// error returns 2 before any session is opened. The failures of the command itself are gathered by
// the Reporter, which decides the exit status.
int main(int argc, char** argv) {
  CLI::App app{
      "hvq keeps files in quarantine and gives them back exactly as they were: content, DOS "
      "attributes, times, owner and mode, and named streams.",
      "hvq"};
  app.set_version_flag("--version", "hvq " HVQ_VERSION);
  // Exactly one command per run; the dispatch at the end relies on it.
  app.require_subcommand(1);
  app.fallthrough();

  // CLI11 keeps references to the variables bound to options, so these structs and the ones
  // declared further down must live until parsing is over.
  hvq::GlobalOptions global;
  // Kept as text so that an empty string later shows that --limit was not given and the
  // configuration's limit may apply.
  std::string limit_text;
  unsigned trace_level = 0;
  app.add_option("--store", global.store,
                 "store folder (default: $HVQ_STORE, else the configuration file's store, else "
                 "/var/lib/hvq/store for root and $XDG_DATA_HOME/hvq/store or "
                 "~/.local/share/hvq/store for other users; made on first use by a command "
                 "that writes)")
      ->type_name("DIR")
      ->check(NotEmpty());
  bool no_syslog = false;
  app.add_flag("--no-syslog", no_syslog,
               "keep audited events in the store's audit.jsonl only, not in the system journal");
  app.add_flag("--insecure-store", global.insecure_store,
               "use a store folder even when someone other than you or root could change it");
  // The pointer is kept for its count(): it tells a --streams given on the command line from the
  // default value, which the configuration may replace.
  CLI::Option* streams_option =
      app.add_option("--streams", global.streams,
                     "where named streams of files are kept: xattr (default) or depot")
          ->type_name("xattr|depot")
          ->check(CLI::Validator(
              [](std::string& text) -> std::string {
                return text == "xattr" || text == "depot" ? std::string()
                                                          : "not xattr or depot: " + text;
              },
              ""));
  app.add_option("--limit", limit_text,
                 "refuse to store a file larger than SIZE (K, M, G, T suffixes; at least 1 "
                 "byte; without it any size is stored)")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // "10X" is no size at all, while "0" is a valid one that gets its own message because
            // it would block every store.
            std::optional<uint64_t> size = hvq::ParseSize(text);
            if (!size) return "not a size: " + text;
            if (*size == 0)
              return "a limit of 0 would refuse every file (leave --limit out "
                     "to store any size)";
            return std::string();
          },
          ""));
  // Kept for count() as well: --trace 0 and no --trace leave the same number in trace_level.
  CLI::Option* trace =
      app.add_option("--trace", trace_level,
                     "print the module's trace lines up to LEVEL on standard error "
                     "(300 failures, 400 information, 500 every call)")
          ->type_name("LEVEL")
          ->check(NotEmpty());

  hvq::StoreArgs store;
  CLI::App* c_store = app.add_subcommand("store", "store files and print their identifiers");
  CLI::Option* store_files = c_store->add_option("FILE", store.files, "files to store")
                                 ->type_name("FILE")
                                 ->check(NotEmpty());
  c_store
      ->add_option("--files-from", store.files_from,
                   "store the files FILE names, one a line (- for standard input)")
      ->type_name("FILE")
      ->check(NotEmpty());
  c_store->add_flag("-0,--null", store.null,
                    "--files-from's names are separated by NUL bytes (find -print0)");
  c_store->add_flag("-r,--recursive", store.recursive,
                    "store every regular file under each named folder (symbolic links are not "
                    "followed but reported as skipped; the folders stay)");
  c_store->add_flag("--move", store.move, "remove each original once it is stored and flushed");
  c_store
      ->add_option("-j,--jobs", store.jobs,
                   "small files stored at a time (default: one per processor, at most 8)")
      ->type_name("N")
      ->check(CLI::Range(1u, 64u));
  c_store
      ->add_option("--reason", store.reason,
                   "why the files are stored (for example a detection name)")
      ->type_name("TEXT")
      ->check(ReasonFits());

  // The report brings its own file names and reasons, so other sources of either are excluded. The
  // exclusions by name look the options up at once, so --reason and --files-from must have been
  // added before this.
  c_store
      ->add_option("--from-clamscan", store.from_clamscan,
                   "store the detections of a clamscan or clamdscan report (\"PATH: NAME FOUND\" "
                   "lines; - for standard input), each with its detection name as the reason")
      ->type_name("REPORT")
      ->check(NotEmpty())
      ->excludes(store_files)
      ->excludes("--reason")
      ->excludes("--files-from");
  // Runs within app.parse once the command's options are read. No single source of files is
  // required by itself, so this checks that at least one was given; what it throws is a ParseError
  // and is reported by the catch below.
  c_store->callback([&] {
    if (store.files.empty() && store.from_clamscan.empty() && store.files_from.empty())
      throw CLI::RequiredError("FILE, --files-from or --from-clamscan");
  });

  hvq::ListArgs list;
  CLI::App* c_list = app.add_subcommand("list", "list the stored objects, oldest first");
  // The help promises every object by default, which matches needs_explicit being false for list
  // in the table below.
  AddSelection(c_list, &list.select, "identifiers or unique prefixes (default: every object)");
  c_list->add_flag("-l,--long", list.long_format,
                   "add the SHA-256 of each object's content behind its identifier");
  c_list->add_option("--sort", list.sort, "order by store time (default), name, size or reason")
      ->type_name("stored|name|size|reason")
      ->check(CLI::IsMember({"stored", "name", "size", "reason"}));
  c_list->add_flag("--reverse", list.reverse, "the newest (last) first");

  hvq::ShowArgs show;
  CLI::App* c_show = app.add_subcommand("show", "show everything recorded for a stored object");
  AddSelection(c_show, &show.select, "identifiers or unique prefixes");

  hvq::RestoreArgs restore;
  CLI::App* c_restore =
      app.add_subcommand("restore", "recreate stored objects where they were, or at --to");
  AddSelection(c_restore, &restore.select, "identifiers or unique prefixes");
  c_restore->add_flag("--all-versions", restore.all_versions,
                      "restore every object a filter selected, not only the newest of each "
                      "original name");
  c_restore->add_flag("--parents", restore.parents,
                      "make the missing folders of each target, with the owner and mode of the "
                      "nearest folder that exists, never through a symbolic link");
  c_restore->add_flag("--flat", restore.flat,
                      "with --to DIR and several objects, put each under its file name only, "
                      "not under its original folders");
  c_restore->add_option("--to", restore.to, "a file to restore to, or a folder to restore into")
      ->type_name("PATH")
      ->check(NotEmpty());
  c_restore->add_flag("--overwrite", restore.overwrite, "replace a file that exists");

  hvq::DeleteArgs del;
  CLI::App* c_delete = app.add_subcommand("delete", "remove stored objects from the store");
  AddSelection(c_delete, &del.select, "identifiers or unique prefixes");
  c_delete->add_flag("-n,--dry-run", del.dry_run, "print what would be deleted, delete nothing");
  c_delete->add_flag("--force", del.force,
                     "remove an object that another process is storing or using, all the same");

  hvq::CountArgs count;
  CLI::App* c_count = app.add_subcommand("count", "print the number of stored objects");
  c_count->add_flag("--refresh", count.refresh, "count the store folder again");
  c_count->add_flag("--size", count.size, "also print what the objects' files take on the disk");

  hvq::ExportArgs exp;
  CLI::App* c_export =
      app.add_subcommand("export", "write the stored content of an object, and nothing else");
  AddSelection(c_export, &exp.select,
               "identifier or a unique prefix of it (several, or a filter: into -o DIR)");
  c_export
      ->add_option("-o,--output", exp.output,
                   "write to FILE instead of standard output (several objects: into the "
                   "folder DIR, each named by its identifier)")
      ->type_name("FILE|DIR")
      ->check(NotEmpty());
  c_export->add_flag("--overwrite", exp.overwrite, "replace FILE if it exists");
  c_export->add_flag("--force-damaged", exp.force_damaged,
                     "write the stored bytes even when they do not match the SHA-256 recorded "
                     "at the store (a warning says so)");
  c_export
      ->add_option("--stream", exp.stream,
                   "write the bytes of the saved named stream NAME instead of the content")
      ->type_name("NAME")
      ->check(NotEmpty());

  hvq::UpdateArgs update;
  CLI::App* c_update =
      app.add_subcommand("update", "replace the reason recorded for stored objects");
  // The false leaves the filter out; a second --reason on the same command would make CLI11 throw
  // when the option is added.
  AddSelection(c_update, &update.select, "identifiers or unique prefixes", false);
  c_update->add_option("--reason", update.reason, "the new reason")
      ->required()
      ->type_name("TEXT")
      ->check(ReasonFits());
  c_update->add_flag("-n,--dry-run", update.dry_run, "print what would be updated, update nothing");

  hvq::VerifyArgs verify;
  CLI::App* c_verify = app.add_subcommand(
      "verify", "check that stored objects are whole: their content against its SHA-256");
  c_verify->footer(
      "Every store records the SHA-256 of the content it kept, and one of the object's other\n"
      "recorded values (name, attributes, times, owner, streams, reason). verify opens each\n"
      "object, loads its header and recorded values as a restore does, reads all of its\n"
      "content and compares both hashes with the recorded ones. It prints one line per\n"
      "object:\n"
      "  ID  ok\n"
      "  ID  damaged: WHAT\n"
      "  ID  no checksum recorded: structure ok   (stored by an earlier hvq, or by another\n"
      "                                            caller of the module)\n"
      "and a summary. Exit status 0 when no object is damaged, 1 when one is or cannot be\n"
      "read.\n"
      "\n"
      "What it does not check: the checksums are kept in the object's own container, and\n"
      "the scrambling of the store is no protection. Someone who can write the store folder\n"
      "can change an object and its checksums together; verify finds accidental damage\n"
      "(the disk, a copy, a stray write), not tampering. A value changed by another caller of\n"
      "the module (its UpdateObjectInfo) shows as damaged values.\n"
      "\n"
      "restore and export check the content against the recorded SHA-256 as they write it;\n"
      "'hvq export --force-damaged' writes the stored bytes of a damaged object anyway.");
  AddSelection(c_verify, &verify.select, "identifiers or unique prefixes (default: every object)");

  hvq::PruneArgs prune;
  // Kept as text because the configuration can supply both values in the same form later.
  std::string prune_age, prune_total;
  CLI::App* c_prune = app.add_subcommand(
      "prune", "remove objects stored longer ago than AGE, then the oldest beyond SIZE in all");
  c_prune->add_option("--older-than", prune_age, "remove what was stored longer ago (30d, 12h)")
      ->type_name("AGE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // Only checks the form; the text is parsed again after the configuration is merged in.
            return hvq::ParseAge(text) ? std::string() : "not an age: " + text;
          },
          ""));
  c_prune->add_option("--max-total", prune_total, "keep the store within SIZE (K, M, G, T)")
      ->type_name("SIZE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return hvq::ParseSize(text) ? std::string() : "not a size: " + text;
          },
          ""));
  c_prune->add_flag("--dry-run", prune.dry_run, "list what would be removed, and remove nothing");
  c_prune->footer(
      "Without --older-than and --max-total, the [prune] settings of the configuration file\n"
      "apply (older_than = \"90d\", max_total = \"50G\"), so a daily timer can run hvq prune\n"
      "alone. The store's audit trail is never removed.");

  hvq::LogArgs log;
  CLI::App* c_log = app.add_subcommand("log", "show the store's audit trail, oldest first");
  c_log->add_option("--since", log.since, "only events from TIME on (2026-12-01, 30d, 12h)")
      ->type_name("TIME");

  hvq::PushArgs push;
  std::string push_retain, push_part_size;
  CLI::App* c_push = app.add_subcommand(
      "push",
      "send the store's new, changed and deleted objects and its audit log to the "
      "central store of the [fleet] settings");
  c_push
      ->add_option("--retain", push_retain,
                   "keep what is sent under Object Lock retention for AGE (90d; default: the "
                   "configuration's retain)")
      ->type_name("AGE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            auto age = hvq::ParseAge(text);
            // An age of zero is refused too, since it would keep nothing under retention.
            return age && *age > 0 ? std::string() : "not an age: " + text;
          },
          ""));
  c_push->add_flag("--check", push.check,
                   "first list what the central store holds of this host, and send again every "
                   "object missing from it or changed there");
  // An empty group name hides an option from the help while it still parses; the two options after
  // this one are hidden in the same way.
  c_push->add_flag("--auto", push.automatic, "")->group("");         // started by another command
  c_push->add_option("--part-size", push_part_size, "")->group("");  // multipart above SIZE
  c_push
      ->add_option("--upload-streams", push.parallel_parts, "")  // parts sent at a time
      ->check(CLI::Range(1u, 64u))
      ->group("");
  c_push->footer(
      "Each object goes to PREFIX/HOST/ID.zrq in the bucket (the container as the store keeps\n"
      "it, with its SHA-256 and listing fields as metadata), the audit log's new lines to\n"
      "PREFIX/HOST/audit/, and PREFIX/HOST/catalog.json lists every object of the host. What\n"
      "was sent is kept in STORE/.hvq-push/, so an unchanged store sends nothing. An\n"
      "interrupted push is finished by the next one. With auto_push = true in [fleet], store,\n"
      "update, delete and prune start a push of their own in the background.");

  CLI::App* c_fleet = app.add_subcommand("fleet", "the objects of every host in the central store");
  c_fleet->require_subcommand(1);
  CLI::App* c_fleet_init =
      c_fleet->add_subcommand("init", "create the [fleet] bucket with Object Lock");
  hvq::FleetListArgs fleet_list;
  CLI::App* c_fleet_list = c_fleet->add_subcommand(
      "list", "list the objects of every host from their catalogs (as list does, with the host)");
  AddSelection(c_fleet_list, &fleet_list.select,
               "identifiers, unique prefixes or HOST/ID (default: every object)");
  c_fleet_list->add_option("--host", fleet_list.hosts, "only the objects of HOST")
      ->type_name("HOST")
      ->check(NotEmpty());
  c_fleet_list->add_flag("--deleted", fleet_list.deleted,
                         "also the objects deleted on their host (their copy stays)");
  c_fleet_list->add_flag("-l,--long", fleet_list.long_format, "add the SHA-256 of each content");
  c_fleet_list
      ->add_option("--sort", fleet_list.sort, "order by store time (default), name, size or reason")
      ->type_name("stored|name|size|reason")
      ->check(CLI::IsMember({"stored", "name", "size", "reason"}));
  c_fleet_list->add_flag("--reverse", fleet_list.reverse, "the newest (last) first");
  // One struct serves all four object commands. They cannot get in each other's way, because fleet
  // requires exactly one subcommand; the command's name is filled in before it runs.
  hvq::FleetObjectArgs fleet_object;
  std::vector<CLI::App*> c_fleet_objects;
  for (const char* what : {"show", "export", "verify", "pull"}) {
    // A std::string makes the comparisons below compare the letters; == on the char pointers would
    // compare addresses.
    const std::string verb = what;
    const char* help = verb == "show"     ? "show everything recorded for an object of the fleet"
                       : verb == "export" ? "write the stored content of an object of the fleet"
                       : verb == "verify" ? "check an object of the fleet against its SHA-256s"
                                          : "copy an object of the fleet into the local store";
    CLI::App* c = c_fleet->add_subcommand(verb, help);
    c->add_option("OBJECT", fleet_object.object, "HOST/ID (ID: a unique prefix)")
        ->required()
        ->type_name("HOST/ID")
        ->check(NotEmpty());
    // verify only compares hashes, so it gets no switch for using a damaged container.
    if (verb != "verify") {
      c->add_flag("--force-damaged", fleet_object.force_damaged,
                  "use a container that does not match its SHA-256 all the same");
    }
    if (verb == "export") {
      c->add_option("-o,--output", fleet_object.output, "write to FILE instead of standard output")
          ->type_name("FILE")
          ->check(NotEmpty());
      c->add_flag("--overwrite", fleet_object.overwrite, "replace FILE if it exists");
      c->add_option("--stream", fleet_object.stream,
                    "write the bytes of the saved named stream NAME instead of the content")
          ->type_name("NAME")
          ->check(NotEmpty());
    }
    c_fleet_objects.push_back(c);
  }

  // Every command prints JSON with --json (errors too, one object a line on standard error),
  // and says less with -q.
  bool json = false, quiet = false, verbose = false;
  std::vector<std::string> commands;
  app.add_flag("--json", json, "print results and failures as JSON (see each command)");
  app.add_flag("-q,--quiet", quiet, "no progress bars and no notes, only results and errors");
  app.add_flag("-v,--verbose", verbose, "say what was selected before acting on it");
  // An empty filter returns all subcommands, parsed or not. This has to come after the last
  // add_subcommand, or a later command would miss the shared flags and the list used for
  // suggestions.
  std::vector<CLI::App*> subs = app.get_subcommands({});
  // The commands under fleet are not children of app, so they are added by hand to receive the
  // same flags.
  for (CLI::App* sub : c_fleet->get_subcommands({})) subs.push_back(sub);
  for (CLI::App* sub : subs) {
    // Only top-level names are candidates for a mistyped command; "pull" alone, for example, is
    // not one.
    if (sub->get_parent() == &app) commands.push_back(sub->get_name());
    // Lets an option that the command does not know go up to its parent, so "hvq list --store DIR"
    // works.
    sub->fallthrough();
    sub->add_flag("--json", json,
                  "print the result as JSON, and each failure as one JSON object a line on "
                  "standard error");
    sub->add_flag("-q,--quiet", quiet, "no progress bars and no notes, only results and errors");
    sub->add_flag("-v,--verbose", verbose, "say what was selected before acting on it");
  }
  // Looks at the raw words because an error can come before or during parsing, when the json
  // variable may not be set yet.
  const bool json_asked =
      std::any_of(argv + 1, argv + argc, [](const char* a) { return std::string(a) == "--json"; });

  const std::string word = CommandWord(argc, argv);
  // Done before parsing, so that a mistyped command gets a suggestion: "hvq stroe x" answers with
  // "did you mean 'store'?". With no command word at all the parser reports the missing command
  // itself.
  if (!word.empty() && std::find(commands.begin(), commands.end(), word) == commands.end()) {
    std::string closest = Closest(word, commands);
    return UsageError("unknown command '" + word + "'" +
                          (closest.empty() ? "" : "; did you mean '" + closest + "'?"),
                      "", json_asked);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help and --version as exceptions with exit code 0, and app.exit prints their
    // text.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::vector<CLI::App*> parsed = app.get_subcommands();
    // Points to the help of the command that was being parsed when it got that far, else to the
    // one that was typed.
    return UsageError(e.what(), parsed.empty() ? word : parsed.front()->get_name(), json_asked);
  }
  list.json = show.json = verify.json = log.json = store.json = push.json = fleet_list.json =
      fleet_object.json = json;  // log: its JSON lines as they are

  // The selections: their values checked, and commands that act on what they select
  // refuse to run on nothing said.
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // Ties a command to the arguments it filled and the filter to build from them. needs_explicit
  // marks commands that must be told what to act on; list, verify and fleet list take every object
  // when nothing is said.
  struct Selecting {
    CLI::App* command;
    hvq::SelectionArgs* args;
    hvq::Filter* filter;
    bool needs_explicit;
  };
  for (const Selecting& c :
       {Selecting{c_list, &list.select, &list.filter, false},
        Selecting{c_show, &show.select, &show.filter, true},
        Selecting{c_restore, &restore.select, &restore.filter, true},
        Selecting{c_delete, &del.select, &del.filter, true},
        Selecting{c_update, &update.select, &update.filter, true},
        Selecting{c_export, &exp.select, &exp.filter, true},
        Selecting{c_verify, &verify.select, &verify.filter, false},
        Selecting{c_fleet_list, &fleet_list.select, &fleet_list.filter, false}}) {
    // Unused commands are skipped; their empty selections would otherwise fail the test for an
    // explicit one.
    if (!c.command->parsed()) continue;
    std::string error;
    // Every filter is measured from the same now, so ages given to --since and --before count back
    // from one moment.
    if (!hvq::MakeFilter(*c.args, now, c.filter, &error))
      return UsageError(error, c.command->get_name(), json);
    if (c.needs_explicit && !hvq::Explicit(*c.args)) {
      // update's list leaves out --reason, because there the option sets the new reason and
      // selects nothing.
      return UsageError(std::string("nothing selected: give identifiers, --ids-from, a filter (") +
                            (c.command == c_update ? "" : "--reason, ") +
                            "--path, --since, --before, --larger, --smaller) or --all",
                        c.command->get_name(), json);
    }
  }

  // The validator has accepted this text already, so the result holds a value.
  if (!limit_text.empty()) global.limit = hvq::ParseSize(limit_text);
  if (trace->count() > 0) global.trace = trace_level;

  // The configuration files fill in what the command line left out.
  hvq::Config config;
  {
    std::string error;
    // The environment is passed in as a function and the user as a number, so LoadConfig depends
    // on nothing but its arguments for them. A configuration that cannot be read ends the run with
    // 1, not as a usage error.
    if (!hvq::LoadConfig([](const char* name) { return std::getenv(name); }, ::geteuid(), &config,
                         &error)) {
      std::fprintf(
          stderr, "%s\n",
          hvq::ErrorLine("read the configuration", "", error, ERR_BAD_PROPERTY_VALUE).c_str());
      return kExitFailure;
    }
  }
  // Kept apart from global.store, because the documented order puts $HVQ_STORE between the command
  // line and the configuration.
  if (config.store) global.configured_store = *config.store;
  global.audit = true;
  if (c_prune->parsed()) {
    // The command line, else the configuration; one of them must say what to remove.
    if (prune_age.empty() && prune_total.empty()) {
      // The configuration counts only when both options are missing. With --older-than 30d and a
      // configured max_total of 50G, objects are removed by age alone; the two sources are never
      // mixed.
      if (config.prune_older_than) prune_age = *config.prune_older_than;
      if (config.prune_max_total) prune_total = *config.prune_max_total;
    }
    if (!prune_age.empty()) prune.older_than = hvq::ParseAge(prune_age);
    if (!prune_total.empty()) prune.max_total = hvq::ParseSize(prune_total);
    // Texts from the command line passed their validators, so a value that fails to parse here
    // came from the configuration, and the message says so.
    if ((!prune_age.empty() && !prune.older_than) || (!prune_total.empty() && !prune.max_total))
      return UsageError("the configuration's [prune] settings are not an age and a size", "prune",
                        json);
    // Without any bound there is nothing to remove by, so prune refuses to run.
    if (!prune.older_than && !prune.max_total)
      return UsageError("prune needs --older-than AGE or --max-total SIZE (or [prune] settings)",
                        "prune", json);
  }
  if (config.syslog) global.audit_to_system = *config.syslog;
  // Comes after the configuration's value, so --no-syslog wins over it.
  if (no_syslog) global.audit_to_system = false;
  if (config.streams && streams_option->count() == 0) global.streams = *config.streams;
  // An explicit --limit stays; the configured one only fills the gap.
  if (config.limit && limit_text.empty()) global.limit = config.limit;
  if (!push_retain.empty()) push.retain = hvq::ParseAge(push_retain);
  if (!push_part_size.empty()) {
    std::optional<uint64_t> part = hvq::ParseSize(push_part_size);
    // This option has no validator of its own, so malformed text and zero are both refused here.
    if (!part || *part == 0) return UsageError("not a size: " + push_part_size, "push", json);
    // One value sets both: an object above this size is sent in parts, and the parts are of this
    // size.
    push.multipart_threshold = push.part_size = *part;
  }
  // Fleet commands work on the central store and return from this block, so the local session
  // further down is not opened for them.
  if (c_fleet->parsed()) {
    hvq::Reporter fleet_reporter;
    fleet_reporter.SetJson(json);
    fleet_reporter.SetQuiet(quiet);
    fleet_reporter.SetVerbose(verbose);
    hvq::FleetTarget target;
    std::string error;
    // Without a usable [fleet] configuration no fleet command can run, so this is a failure here,
    // while local commands other than push go on without it.
    if (!hvq::MakeFleetTarget(config.fleet, &target, &error)) {
      fleet_reporter.Fail("reach the central store", "", error, ERR_BAD_PROPERTY_VALUE);
      return fleet_reporter.ExitCode();
    }
    hvq::InstallInterruptHandlers();
    // fleet requires exactly one subcommand, so just one of these branches does any work.
    if (c_fleet_init->parsed()) hvq::RunFleetInit(target, fleet_reporter);
    if (c_fleet_list->parsed()) hvq::RunFleetList(target, fleet_list, fleet_reporter);
    for (CLI::App* c : c_fleet_objects) {
      if (!c->parsed()) continue;
      fleet_object.what = c->get_name();
      // Only pull uses the local store (and makes it when it is missing).
      hvq::RunFleetObject(
          target, global, fleet_object, [&] { return hvq::Session::Open(global, fleet_reporter); },
          fleet_reporter);
    }
    // Output is buffered, so a write error may show up only at the flush; ferror also catches one
    // from an earlier write. A reader that went away is no failure unless the command itself had
    // one.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      if (errno == EPIPE) hvq::CloseOutput();
      if (hvq::OutputClosed() && !fleet_reporter.failed()) return 0;
      return kExitFailure;
    }
    return fleet_reporter.ExitCode();
  }
  // Stays empty when no central store is configured, which is normal for local commands; push
  // alone treats it as an error.
  std::optional<hvq::FleetTarget> fleet_target;
  {
    hvq::FleetTarget target;
    std::string error;
    if (hvq::MakeFleetTarget(config.fleet, &target, &error)) {
      fleet_target = target;
    } else if (c_push->parsed()) {
      // The run's main Reporter is created further down, so this failure gets one of its own.
      hvq::Reporter early;
      early.SetJson(json);
      early.Fail("push", "", error, ERR_BAD_PROPERTY_VALUE);
      return early.ExitCode();
    }
  }
  // Commands that only read never make a store.
  global.create = !(c_list->parsed() || c_show->parsed() || c_count->parsed() ||
                    c_export->parsed() || c_log->parsed());

  // Installed before the session opens, so they are in place for everything that is done to the
  // store.
  hvq::InstallInterruptHandlers();
  hvq::Reporter reporter;
  reporter.SetJson(json);
  reporter.SetQuiet(quiet);
  reporter.SetVerbose(verbose);
  // Progress bars take the setting through a static call, separately from the Reporter.
  hvq::ProgressBar::SetQuiet(quiet);
  {
    // The enclosing block destroys the session before the output is flushed and the exit status is
    // taken, so whatever closing it does comes first.
    std::unique_ptr<hvq::Session> session = hvq::Session::Open(global, reporter);
    if (!session) return kExitFailure;
    // Exactly one command was parsed, so this row of tests works as a switch.
    if (c_store->parsed()) {
      // The validators keep empty values out, so an empty from_clamscan means that the option was
      // not given.
      if (store.from_clamscan.empty()) {
        hvq::RunStore(*session, store, reporter);
      } else {
        hvq::RunStoreFromClamscan(*session, store, reporter);
      }
    }
    if (c_list->parsed()) hvq::RunList(*session, list, reporter);
    if (c_show->parsed()) hvq::RunShow(*session, show, reporter);
    if (c_restore->parsed()) hvq::RunRestore(*session, restore, reporter);
    if (c_delete->parsed()) hvq::RunDelete(*session, del, reporter);
    if (c_count->parsed()) hvq::RunCount(*session, count, reporter);
    if (c_export->parsed()) hvq::RunExport(*session, exp, reporter);
    if (c_update->parsed()) hvq::RunUpdate(*session, update, reporter);
    if (c_verify->parsed()) hvq::RunVerify(*session, verify, reporter);
    if (c_log->parsed()) hvq::RunLog(*session, log, reporter);
    if (c_prune->parsed()) hvq::RunPrune(*session, prune, reporter);
    // The dereference is sound because push without a target has returned above.
    if (c_push->parsed()) hvq::RunPush(*session, *fleet_target, push, reporter);
    // A command that changed the store pushes it on its own, in the background; what it
    // does not send (the central store down) the next push sends.
    const bool changed = c_store->parsed() || (c_update->parsed() && !update.dry_run) ||
                         (c_delete->parsed() && !del.dry_run) ||
                         (c_prune->parsed() && !prune.dry_run);
    // Needs a configured central store and auto_push set to true; unset counts as off. The
    // condition looks at the command and its dry run, not at results, so a push also starts when
    // some of the files failed.
    if (changed && fleet_target && config.fleet.auto_push.value_or(false))
      hvq::StartAutoPush(*session, global);
  }
  // The same check as for fleet commands: without it a full disk behind a redirected output would
  // go unnoticed and the run could still end with 0.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    if (errno == EPIPE) hvq::CloseOutput();
    // A reader that stopped reading (hvq list | head -1) ends the run quietly.
    if (hvq::OutputClosed() && !reporter.failed()) return 0;
    // Reported only when the reader is still there; a closed pipe needs no message.
    if (!hvq::OutputClosed()) reporter.Note("cannot write to standard output");
    return kExitFailure;
  }
  return reporter.ExitCode();
}
