// End-to-end tests of an operator's work on many objects: the selection every command
// shares, input lists, restores that keep folders, and what scripts read (JSON, exit
// statuses, a closed pipe).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using nlohmann::json;
using Names = std::set<std::string>;

// A store of five objects with different reasons, paths, sizes and store times: two stored
// a second before the other three; report.docx is stored twice (two versions).
class HvqWorkflowTest : public HvqE2eTest {
 protected:
  // Builds the store in two batches more than a second apart, so that a whole-second time can part
  // them: if the first batch ends at 10.95 s, the second starts no earlier than 12.05 s. Each
  // result goes through Remember, because the tests compare labels and not identifiers, which
  // differ from run to run.
  void SetUp() override {
    HvqE2eTest::SetUp();
    ASSERT_EQ(Sh("mkdir -p " + Quote(home() + "/srv/share/docs") + " " + Quote(home() + "/ann") +
                 " && echo ok"),
              "ok\n");
    WriteFile(home() + "/srv/share/docs/report.docx", Content(5000, 1));
    WriteFile(home() + "/srv/share/a.exe", Content(100, 2));
    Remember(Store({"srv/share/docs/report.docx"}, "Doc.Macro.Downloader"), "report.docx v1");
    Remember(Store({"srv/share/a.exe"}, "Win.Trojan.Agent"), "a.exe");
    ::usleep(1100 * 1000);  // the second batch is stored in a later second
    // The same path with new content makes the second version; its different size and bytes tell
    // which of the two a filter or a restore took.
    WriteFile(home() + "/srv/share/docs/report.docx", Content(6000, 3));
    WriteFile(home() + "/ann/b.exe", Content(2048, 4));
    WriteFile(home() + "/ann/notes.txt", "notes");
    Remember(Store({"srv/share/docs/report.docx"}, "Doc.Macro.Downloader"), "report.docx v2");
    Remember(Store({"ann/b.exe"}, "Win.Trojan.Agent"), "b.exe");
    Remember(Store({"ann/notes.txt"}), "notes.txt");
    // The second of the later batch's first store, as list --json gives it.
    for (const json& e : json::parse(Run({"list", "--json"}).out)) {
      if (e["id"] == IdText(ids_["report.docx v2"])) later_ = e["stored"];
    }
    // The first 19 characters end at the whole second: "2026-12-25T10:30:15.880Z" becomes
    // "2026-12-25T10:30:15Z". The tests expect --since to take in this moment and --before to stop
    // short of it, so the two split the five objects with no overlap.
    later_ = later_.substr(0, 19) + "Z";  // its second: the later batch is stored at it or after
    ASSERT_FALSE(later_.empty());
  }

  // Records one object in both directions, label to number and identifier text to label. A Store
  // that gave back no identifier, or several, fails here; the ASSERT leaves only this helper, so
  // the caller runs on.
  void Remember(const std::vector<uint64_t>& ids, const std::string& label) {
    ASSERT_EQ(ids.size(), 1u);
    ids_[label] = ids[0];
    labels_[IdText(ids[0])] = label;
  }

  // The labels of the objects whose identifiers start lines of text (or are "id" values of
  // JSON entries).
  Names LabelsOfLines(const std::string& text, size_t skip_words = 0) {
    // A set: the order of the lines and repeated labels do not count, so tests of order need
    // another way to compare.
    Names out;
    for (std::string line : Lines(text)) {
      // Each turn drops the text up to and including the next space: two turns make "ID  NAME" out
      // of "would delete ID  NAME". A line without a space stays whole, as npos + 1 wraps to 0.
      for (size_t i = 0; i < skip_words; ++i) line = line.substr(line.find(' ') + 1);
      // An identifier is 16 characters as text. A line that starts with anything else is kept with
      // a "?" in front, so the comparison fails and shows the stray line.
      auto it = labels_.find(line.substr(0, 16));
      out.insert(it == labels_.end() ? "?" + line : it->second);
    }
    return out;
  }
  Names LabelsOfJson(const json& entries) {
    Names out;
    // at() throws for an identifier that Remember never saw, so an unexpected object fails the
    // test instead of being passed over.
    for (const json& e : entries) out.insert(labels_.at(e["id"].get<std::string>()));
    return out;
  }

  // Filled by Remember; ids_ gives the numbers that IdText turns into arguments, labels_
  // translates the program's output back.
  std::map<std::string, uint64_t> ids_;
  std::map<std::string, std::string> labels_;  // identifier -> label
  std::string later_;                          // the later batch's store time
};

TEST_F(HvqWorkflowTest, OneSelectionPicksTheSameObjectsForEveryCommand) {
  const std::string srv = home() + "/srv";
  struct Case {
    std::vector<std::string> selection;
    Names expected;
  };
  const std::vector<Case> cases = {
      {{"--reason", "Win.*"}, {"a.exe", "b.exe"}},
      {{"--reason", "Doc.Macro.*"}, {"report.docx v1", "report.docx v2"}},
      {{"--path", srv + "/**"}, {"report.docx v1", "report.docx v2", "a.exe"}},
      {{"--path", srv + "/*/*.exe"}, {"a.exe"}},
      {{"--path", srv + "/*.exe"}, {}},
      {{"--path", "**/*.exe"}, {"a.exe", "b.exe"}},
      {{"--since", later_}, {"report.docx v2", "b.exe", "notes.txt"}},
      {{"--before", later_}, {"report.docx v1", "a.exe"}},
      {{"--since", "1h"}, {"report.docx v1", "report.docx v2", "a.exe", "b.exe", "notes.txt"}},
      {{"--before", "1h"}, {}},
      {{"--larger", "2K"}, {"report.docx v1", "report.docx v2"}},
      {{"--larger", "2047"}, {"report.docx v1", "report.docx v2", "b.exe"}},
      {{"--smaller", "101"}, {"a.exe", "notes.txt"}},
      {{"--reason", "Win.*", "--since", later_}, {"b.exe"}},
      {{"--path", srv + "/**", "--larger", "1K", "--before", later_}, {"report.docx v1"}},
      {{"--all"}, {"report.docx v1", "report.docx v2", "a.exe", "b.exe", "notes.txt"}},
      // Identifiers narrowed down by a filter.
      {{IdText(ids_["a.exe"]), IdText(ids_["b.exe"]), "--since", later_}, {"b.exe"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.selection) shown += a + " ";
    SCOPED_TRACE(shown);
    // Puts the selection behind the command's own arguments. args is a copy, so the same selection
    // serves the four commands below unchanged.
    auto with = [&](std::vector<std::string> args) {
      args.insert(args.end(), c.selection.begin(), c.selection.end());
      return args;
    };

    // The status is 0 even for the cases that expect no objects: a filter that matches nothing is
    // no failure. The ASSERT comes before the parse, which would throw on output that is not JSON.
    RunResult list = Run(with({"list", "--json"}));
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(LabelsOfJson(json::parse(list.out)), c.expected);

    RunResult dry = Run(with({"delete", "--dry-run"}));
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(LabelsOfLines(dry.out, 2), c.expected) << dry.out;  // "would delete ID  NAME"

    RunResult verify = Run(with({"verify", "--json"}));
    EXPECT_EQ(verify.status, 0) << verify.err;
    // verify wraps its entries in an object under "objects", while list and show give the array
    // itself.
    EXPECT_EQ(LabelsOfJson(json::parse(verify.out)["objects"]), c.expected);

    RunResult show = Run(with({"show", "--json"}));
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(LabelsOfJson(json::parse(show.out)), c.expected);
  }
  EXPECT_EQ(Run({"count"}).out, "5\n") << "a dry run deletes nothing";

  // Restores of a selection into a folder keep the original folders; of the two versions of
  // report.docx a filter takes the newest and says so, unless --all-versions.
  ASSERT_EQ(::mkdir((home() + "/out").c_str(), 0700), 0);
  RunResult r = Run({"restore", "--path", srv + "/**", "--to", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One word stands before the identifier on a restore's line, hence a skip of 1, where the dry
  // run above needs 2.
  EXPECT_EQ(LabelsOfLines(r.out, 1), (Names{"report.docx v2", "a.exe"})) << r.out;
  // The whole original path is rebuilt below the target: with a home of /tmp/x the file lands in
  // /tmp/x/out/tmp/x/srv/share/docs. The 6000 bytes prove that it is the second version.
  EXPECT_EQ(ReadFile(home() + "/out" + home() + "/srv/share/docs/report.docx"), Content(6000, 3));
  EXPECT_EQ(ReadFile(home() + "/out" + home() + "/srv/share/a.exe"), Content(100, 2));
  EXPECT_TRUE(
      Contains(r.err, "2 stored versions, restoring the newest, " + IdText(ids_["report.docx v2"])))
      << r.err;
  // With --flat both versions go to the same out/report.docx, so --overwrite is needed for the
  // second to replace the first. -q must silence the note about versions that the restore above
  // printed.
  r = Run({"-q", "restore", "--path", srv + "/**/*.docx", "--to", "out", "--all-versions", "--flat",
           "--overwrite"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LabelsOfLines(r.out, 1), (Names{"report.docx v1", "report.docx v2"})) << r.out;

  // Restore by original path, back where it was.
  ASSERT_EQ(::unlink((home() + "/srv/share/docs/report.docx").c_str()), 0);
  // An exact path also matches both versions, and again the newest comes back, this time to its
  // old place, which the unlink above has cleared.
  r = Run({"restore", "--path", home() + "/srv/share/docs/report.docx"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/srv/share/docs/report.docx"), Content(6000, 3));

  r = Run({"delete", "--reason", "Win.*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LabelsOfLines(r.out, 1), (Names{"a.exe", "b.exe"}));
  // Five less the two deleted: the restores above took nothing out of the store.
  EXPECT_EQ(Run({"count"}).out, "3\n");
}

TEST_F(HvqWorkflowTest, ListSortsByEachKeyAndReverses) {
  // Returns labels in the order of the output, in a vector, since the set from LabelsOfJson would
  // lose it.
  auto order = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"list", "--json"});
    std::vector<std::string> out;
    for (const json& e : json::parse(Run(args).out)) out.push_back(labels_.at(e["id"]));
    return out;
  };
  using Order = std::vector<std::string>;
  // With no --sort the oldest comes first, and objects of one batch keep the order in which SetUp
  // stored them.
  EXPECT_EQ(order({}), (Order{"report.docx v1", "a.exe", "report.docx v2", "b.exe", "notes.txt"}));
  EXPECT_EQ(order({"--reverse"}),
            (Order{"notes.txt", "b.exe", "report.docx v2", "a.exe", "report.docx v1"}));
  EXPECT_EQ(order({"--sort", "size"}),
            (Order{"notes.txt", "a.exe", "b.exe", "report.docx v1", "report.docx v2"}));
  // The name key is the full path, not the base name: srv/... comes before ann/... in reverse,
  // which puts a.exe ahead of notes.txt. Reversing also turns equal keys round, so v2 precedes v1.
  EXPECT_EQ(order({"--sort", "name", "--reverse"}),
            (Order{"report.docx v2", "report.docx v1", "a.exe", "notes.txt", "b.exe"}));
  // No reason sorts first; equal keys keep the store order.
  EXPECT_EQ(order({"--sort", "reason"}),
            (Order{"notes.txt", "report.docx v1", "report.docx v2", "a.exe", "b.exe"}));
}

TEST_F(HvqWorkflowTest, IdentifiersComeFromAListFileOrStandardInput) {
  const std::string a = IdText(ids_["a.exe"]), b = IdText(ids_["b.exe"]);
  // The second line holds only the first 8 of 16 characters: a list file may shorten identifiers.
  WriteFile(home() + "/ids", a + "\n" + b.substr(0, 8) + "\n");
  RunResult r = Run({"list", "--ids-from", "ids", "--json"});
  EXPECT_EQ(LabelsOfJson(json::parse(r.out)), (Names{"a.exe", "b.exe"}));
  // The doubled backslash reaches the shell's printf as \0, a NUL after each identifier; -0 makes
  // the program split there, and "-" names standard input. A shell is used because the input comes
  // through a pipe.
  std::string out = Sh("printf '%s\\0%s\\0' " + a + " " + b + " | " + Quote(HVQ_BINARY) +
                       " --store " + Quote(store()) + " delete --dry-run -0 --ids-from -");
  EXPECT_EQ(LabelsOfLines(out, 2), (Names{"a.exe", "b.exe"})) << out;
}

TEST_F(HvqWorkflowTest, ExitStatusesTellNotFoundAndAlreadyStoredApart) {
  const std::string a = IdText(ids_["a.exe"]);
  // Changes only the last digit, to "0" or, where it is "0" already, to "1", so the identifier is
  // well formed but differs from the stored one.
  const std::string missing = a.substr(0, 15) + (a[15] == '0' ? "1" : "0");
  EXPECT_EQ(Run({"show", a}).status, 0);
  // One object found does not soften the result: the missing one decides the status.
  EXPECT_EQ(Run({"show", a, missing}).status, kExitNotFound);
  EXPECT_EQ(Run({"store", "no-such-file"}).status, kExitNotFound);
  // Failures of two kinds are a plain failure.
  ASSERT_EQ(::mkdir((home() + "/folder").c_str(), 0700), 0);
  EXPECT_EQ(Run({"store", "folder", "no-such-file"}).status, kExitFailure);
  // A well-formed identifier that is missing and one that cannot be read fail in different ways,
  // so the result is the general failure and not kExitNotFound.
  EXPECT_EQ(Run({"show", missing, "zz"}).status, kExitFailure);
  // An empty selection is a usage error and does not mean all objects; that takes --all.
  EXPECT_EQ(Run({"delete"}).status, kExitUsage);
}

TEST_F(HvqWorkflowTest, JsonFailuresAreOneObjectALineWithTheCodesNameAndNumber) {
  const std::string a = IdText(ids_["a.exe"]);
  const std::string missing = a.substr(0, 15) + (a[15] == '0' ? "1" : "0");
  RunResult r = Run({"show", "--json", missing, "zz"});
  EXPECT_EQ(r.status, kExitFailure);
  // Failures go to standard error as separate JSON objects, so the text must be split into lines
  // and parsed one at a time; parsing it whole would throw.
  std::vector<std::string> lines = Lines(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  // "zz" fails as the selection is read, the unknown identifier when its object is.
  json first = json::parse(lines[1]);
  EXPECT_EQ(first["verb"], "show");
  EXPECT_EQ(first["what"], missing);
  EXPECT_EQ(first["code"], "ERR_OBJECT_NOT_FOUND");
  EXPECT_TRUE(first["number"].is_number_unsigned());
  EXPECT_EQ(first["error"], "cannot show " + missing +
                                ": no stored object has this identifier (ERR_OBJECT_NOT_FOUND)");
  EXPECT_EQ(json::parse(lines[0])["code"], "ERR_INVALID_PARAMETER");
  // Only the difference is checked, so the test holds no error number of its own.
  EXPECT_NE(json::parse(lines[0])["number"], first["number"]);

  // A name that is not UTF-8 keeps its bytes.
  const std::string odd = "bad-\xff\xfe-name";
  r = Run({"--json", "store", odd});
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  json e = json::parse(r.err);
  // A JSON string must be Unicode text, so the exact name travels twice in ASCII, as hex and as
  // base64. Its 11 bytes make 16 base64 characters with one "=" of padding.
  EXPECT_EQ(e["what_hex"], Hex(odd));
  EXPECT_EQ(e["what_bytes"], "YmFkLf/+LW5hbWU=");  // base64 of the same bytes
  EXPECT_EQ(Sh("printf %s " + Quote(e["what_bytes"].get<std::string>()) + " | base64 -d"), odd);

  // Usage errors too.
  r = Run({"delete", "--json"});
  EXPECT_EQ(r.status, kExitUsage);
  e = json::parse(r.err);
  EXPECT_EQ(e["code"], "usage");
  EXPECT_EQ(e["help"], "hvq delete --help");
}

TEST_F(HvqWorkflowTest, AReaderThatStopsReadingEndsTheListQuietly) {
  // Enough lines to fill the pipe's buffer after head has gone.
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back("f" + std::to_string(i));
    WriteFile(home() + "/" + files.back(), "x" + std::to_string(i));
  }
  Store(files);
  int status = -1;
  // pipefail makes the pipeline report hvq's failure too, where head's 0 would hide it, and bash
  // is named because not every sh has that option. A program killed by SIGPIPE would print 141
  // (128 + 13) here.
  std::string out =
      Sh("bash -c " + Quote("set -o pipefail; " + Quote(HVQ_BINARY) + " --store " + Quote(store()) +
                            " list 2>" + Quote(home() + "/err") + " | head -1 >/dev/null; echo $?"),
         &status);
  EXPECT_EQ(out, "0\n");
  EXPECT_EQ(ReadFile(home() + "/err"), "");
}

TEST_F(HvqWorkflowTest, CountsInMessagesTakeTheSingular) {
  RunResult r = Run({"show", IdText(ids_["notes.txt"])});
  EXPECT_TRUE(Contains(r.out, "size        5 bytes (5 B)\n")) << r.out;
  WriteFile(home() + "/one", "1");
  RunResult s = Run({"store", "one"});
  ASSERT_EQ(s.status, 0) << s.err;
  // The line that store prints starts with the new identifier, so its first 16 characters can be
  // passed on.
  r = Run({"show", s.out.substr(0, 16)});
  EXPECT_TRUE(Contains(r.out, "size        1 byte (1 B)\n")) << r.out;
  r = Run({"verify", s.out.substr(0, 16)});
  EXPECT_TRUE(Contains(r.out, "verified 1 object: 1 ok")) << r.out;
}

// A tree of files, each a different size, in folders of three levels.
class HvqTreeTest : public HvqE2eTest {
 protected:
  // Makes the folders before the files; mkdir -p on the two deepest also creates tree and tree/a.
  // Tests must call it first, as SetUp does not.
  void MakeTree() {
    ASSERT_EQ(Sh("mkdir -p " + Quote(home() + "/tree/a/b") + " " + Quote(home() + "/tree/c") +
                 " && echo ok"),
              "ok\n");
    for (const auto& [name, content] : files_) WriteFile(home() + "/tree/" + name, content);
  }
  // Keys are paths below tree. The same map writes the files and gives the expected names and
  // contents, so a file added here must also have its folder in MakeTree.
  const std::map<std::string, std::string> files_ = {
      {"top", "top file"}, {"a/one", Content(3000, 5)}, {"a/b/two", "two"}, {"c/three", "3"}};
};

TEST_F(HvqTreeTest, StoreRecursiveTakesRegularFilesAndSkipsWhatItDoesNotFollow) {
  MakeTree();
  ASSERT_EQ(::symlink((home() + "/tree/a/one").c_str(), (home() + "/tree/link").c_str()), 0);
  // This link leads to a folder that the walk visits anyway; following it would store c/three a
  // second time under another path.
  ASSERT_EQ(::symlink((home() + "/tree/c").c_str(), (home() + "/tree/a/folder-link").c_str()), 0);
  // Opening a FIFO to read blocks until a writer comes, so a walk that did not skip it could hang
  // the test.
  ASSERT_EQ(::mkfifo((home() + "/tree/c/fifo").c_str(), 0600), 0);
  WriteFile(home() + "/tree/c/secret", "secret");
  ASSERT_EQ(::chmod((home() + "/tree/c/secret").c_str(), 0), 0);
  RunOptions options;
  if (::geteuid() == 0) {
    GiveHomeToNobody();  // root reads any file: the program runs as an ordinary user
    options.as_nobody = true;
  }
  RunResult r = Run({"store", "-r", "--json", "tree"}, options);
  // One unreadable file fails the run as a whole, yet the four readable ones are stored, as the
  // rest of the test checks.
  EXPECT_EQ(r.status, kExitFailure);
  std::set<std::string> stored;
  for (const json& e : json::parse(r.out)) stored.insert(e["name"].get<std::string>());
  std::set<std::string> expected;
  for (const auto& [name, content] : files_) expected.insert(home() + "/tree/" + name);
  EXPECT_EQ(stored, expected) << r.out;
  std::vector<std::string> err = Lines(r.err);
  // Three skipped entries and one denied file.
  ASSERT_EQ(err.size(), 4u) << r.err;
  std::map<std::string, json> by_what;
  for (const std::string& line : err) {
    json j = json::parse(line);
    // Failures carry "what" and skipped entries "note"; keying by whichever is there frees the
    // checks from the order in which the folder is read.
    by_what[j.contains("what") ? j["what"].get<std::string>() : j["note"].get<std::string>()] = j;
  }
  EXPECT_EQ(by_what["tree/c/secret"]["code"], "ERR_ACCESS_DENIED") << r.err;
  EXPECT_TRUE(by_what.count("skipped tree/link: a symbolic link (not followed)")) << r.err;
  EXPECT_TRUE(by_what.count("skipped tree/a/folder-link: a symbolic link (not followed)")) << r.err;
  EXPECT_TRUE(by_what.count("skipped tree/c/fifo: not a regular file")) << r.err;
  EXPECT_TRUE(Exists(home() + "/tree/a/one")) << "without --move the files stay";
  EXPECT_EQ(Run({"count"}, options).out, "4\n");
}

TEST_F(HvqTreeTest, FilesComeFromAListAndRestoreToAFolderKeepsTheTree) {
  MakeTree();
  // Names with a newline need NUL separators.
  WriteFile(home() + "/tree/c/two\nlines", "nl");
  std::string out =
      Sh("cd " + Quote(home()) + " && find tree -type f -print0 | " + Quote(HVQ_BINARY) +
         " --store " + Quote(store()) + " store --files-from - -0");
  // Five lines for five files although one name holds a newline, so the output does not print that
  // newline as it is.
  EXPECT_EQ(Lines(out).size(), 5u) << out;
  EXPECT_EQ(Run({"count"}).out, "5\n");

  ASSERT_EQ(::mkdir((home() + "/back").c_str(), 0700), 0);
  RunResult r = Run({"restore", "--all", "--to", "back"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& [name, content] : files_)
    EXPECT_EQ(ReadFile(home() + "/back" + home() + "/tree/" + name), content) << name;
  EXPECT_EQ(ReadFile(home() + "/back" + home() + "/tree/c/two\nlines"), "nl");

  // A symbolic link in the way of a folder is not followed.
  ASSERT_EQ(::mkdir((home() + "/back2").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home() + "/elsewhere").c_str(), 0700), 0);
  // The first part of the home path, up to its second slash. A link of that name in back2 stands
  // where the restore needs its first folder, so following it would put the file in elsewhere.
  const std::string top = home().substr(0, home().find('/', 1));  // "/tmp"
  ASSERT_EQ(::symlink((home() + "/elsewhere").c_str(), (home() + "/back2" + top).c_str()), 0);
  r = Run({"restore", "--path", "**/top", "--to", "back2"});
  EXPECT_EQ(r.status, kExitFailure);
  EXPECT_TRUE(Contains(r.err, "is a symbolic link, which a restore does not follow")) << r.err;
  // -A also lists dot files, so an empty answer rules out hidden leftovers too.
  EXPECT_EQ(Sh("ls -A " + Quote(home() + "/elsewhere")), "");

  // --flat puts base names side by side, as before.
  ASSERT_EQ(::mkdir((home() + "/flat").c_str(), 0700), 0);
  // The name with a newline matches t* as well; the four base names differ, so nothing collides in
  // the flat folder.
  r = Run({"restore", "--path", "**/t*", "--to", "flat", "--flat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/flat/top"), "top file");
  EXPECT_EQ(ReadFile(home() + "/flat/two"), "two");
  EXPECT_EQ(ReadFile(home() + "/flat/three"), "3");
}

TEST_F(HvqTreeTest, ParentsRemakesMissingFoldersLikeTheirNearestAncestor) {
  MakeTree();
  RunResult r = Run({"store", "-r", "tree"});
  ASSERT_EQ(r.status, 0) << r.err;
  // 0751 is a mode that a plain mkdir would hardly give, so finding it on the remade folders shows
  // that it was copied from tree.
  ASSERT_EQ(Sh("rm -r " + Quote(home() + "/tree/a") + " && chmod 0751 " + Quote(home() + "/tree") +
               " && echo ok"),
            "ok\n");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((home() + "/tree").c_str(), 65534, 65534), 0);
  }

  r = Run({"restore", "--path", home() + "/tree/a/**"});
  EXPECT_EQ(r.status, kExitNotFound);
  EXPECT_TRUE(Contains(r.err, "no such folder: " + home() + "/tree/a")) << r.err;

  // The pattern covers a/one and a/b/two, so two levels must be made: a takes after tree, then b
  // after a.
  r = Run({"restore", "--parents", "--path", home() + "/tree/a/**"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/tree/a/one"), files_.at("a/one"));
  EXPECT_EQ(ReadFile(home() + "/tree/a/b/two"), "two");
  for (const char* folder : {"/tree/a", "/tree/a/b"}) {
    struct stat st {};
    // lstat does not follow links, so S_ISDIR holds only for a real folder.
    ASSERT_EQ(::lstat((home() + folder).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask removes the file type and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0751u) << folder;
    // Only root can give folders to another user, so the owner is checked only where the chown
    // above was made.
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u) << folder;
    }
  }

  // A link put where a missing folder would be made is not followed.
  ASSERT_EQ(
      Sh("rm -r " + Quote(home() + "/tree/a") + " && mkdir " + Quote(home() + "/aside") +
         " && ln -s " + Quote(home() + "/aside") + " " + Quote(home() + "/tree/a") + " && echo ok"),
      "ok\n");
  ASSERT_EQ(::unlink((home() + "/tree/a").c_str()), 0);
  // A relative target is resolved from the link's own folder, tree, and so reaches aside in the
  // home folder. A restore that followed it would create aside/b.
  ASSERT_EQ(::symlink("../aside", (home() + "/tree/a").c_str()), 0);
  r = Run({"restore", "--parents", "--path", home() + "/tree/a/b/*"});
  EXPECT_EQ(r.status, kExitFailure) << r.err;
  EXPECT_TRUE(Contains(r.err, "is a symbolic link")) << r.err;
  EXPECT_EQ(Sh("ls -A " + Quote(home() + "/aside")), "");
}

}  // namespace
}  // namespace hvq::testing
