// End-to-end tests: the built hvq, run as a user would, in a fresh home and store per test.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/tests/hvq_runner.h"

namespace hvq::testing {
namespace {

using nlohmann::json;

// Makes a file of size bytes that holds no data (reads as zeros); false on failure.
bool MakeSparseFile(const std::string& path, off_t size) {
  // O_TRUNC drops any earlier content, so ftruncate then grows the file from length 0 and the
  // whole size is a hole: 400 MiB cost next to no disk space or time to make.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool sized = ::ftruncate(fd, size) == 0;
  // close comes first in the condition, so the descriptor is closed even when ftruncate has
  // failed; either failure makes the result false.
  return ::close(fd) == 0 && sized;
}

// Waits (up to about ten seconds) until the store folder holds an object file: a store has
// made its new object and is copying the content into it.
bool WaitForObjectFile(const std::string& folder) {
  // 20000 rounds with a sleep of 500 microseconds each make the ten seconds; the short sleep
  // matters, since the callers want to send a signal while the copy is still going on.
  for (int i = 0; i < 20000; ++i) {
    // A folder that cannot be opened is reported through ec and gives an empty walk instead of an
    // exception, so such a round counts as "not yet" and the polling goes on.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.path().extension() == ".zrq") return true;
    ::usleep(500);
  }
  // The callers assert on this result, so a store that never got as far as its object file fails
  // the test before any signal is sent.
  return false;
}

// One object goes through its whole life: the file's metadata is recorded, --move takes the file
// away, and the restored file must match that record. As the original is gone in between, what is
// compared at the end can only have come from the store.
TEST_F(HvqE2eTest, StoreListShowRestoreDeleteKeepContentAttributesTimesModeAndStreams) {
  ASSERT_EQ(::mkdir((home() + "/docs").c_str(), 0755), 0);
  const std::string file = home() + "/docs/report.pdf";
  const std::string content = Content(10000, 1);
  WriteFile(file, content);
  // Two named streams in the layout Samba keeps them (the value, then a 0 marker byte), and
  // hidden + system + archive with a creation time of 2019-06-01 10:00:00 UTC.
  ASSERT_EQ(Sh("setfattr -n 'user.DosStream.Zone.Identifier:$DATA' -v 0x" + Hex("[Zone") + "00 " +
               Quote(file) + " && setfattr -n 'user.DosStream.notes:$DATA' -v 0x" +
               Hex("hello world") + "00 " + Quote(file) + " && echo ok"),
            "ok\n");
  // Windows file time: units of 100 ns since 1601. The first number is the distance from 1601 to
  // 1970, the second the Unix time 1559383200 in the same units, which together give
  // 132038568000000000.
  const uint64_t created = 116444736000000000ull + 1559383200ull * 10000000ull;
  // The value ends with the creation time as eight bytes, lowest first, so the file carries
  // exactly the time that show must print further down.
  ASSERT_EQ(Sh("setfattr -n user.DOSATTRIB -v 0x00000500050000001100000026000000" +
               LittleEndianHex(created, 8) + " " + Quote(file) + " && echo ok"),
            "ok\n");
  // The mode and times are set after the content is written, because writing would move the
  // modification time again. The fraction .1234567 is a whole number of 100 ns units, so it can
  // survive a round trip through file times.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(Sh("touch -m -d '2020-01-02 03:04:05.1234567 UTC' " + Quote(file) +
               " && touch -a -d '2021-03-04 05:06:07.5 UTC' " + Quote(file) + " && echo ok"),
            "ok\n");
  // Taken once everything about the file is set and before hvq touches it. The check for a stream
  // name guards the comparison at the end: had the extended attributes not been set, two equally
  // bare records would match and prove nothing.
  const std::string before = Metadata(file);
  ASSERT_TRUE(Contains(before, "user.DosStream.notes:$DATA")) << before;

  RunResult stored = Run({"store", "--move", "--reason", "Test-Sig", "docs/report.pdf"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(stored.err, "");
  ASSERT_EQ(Lines(stored.out).size(), 1u) << stored.out;
  const uint64_t id = IdOf(stored.out);
  // The full line is rebuilt from the parsed identifier: it is printed with its leading zeros,
  // followed by two spaces and the absolute path, although the command was given a relative one.
  EXPECT_EQ(stored.out, IdText(id) + "  " + file + "\n");
  EXPECT_FALSE(Exists(file)) << "--move removes the original";

  RunResult list = Run({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(Lines(list.out).size(), 1u) << list.out;
  EXPECT_EQ(list.out.substr(0, 16), IdText(id));
  // 10000 / 1024 is 9.77, which is rounded to one decimal.
  EXPECT_TRUE(Contains(list.out, "9.8 KiB")) << list.out;
  // The last column is the number of streams; the line end in the expected text makes sure that
  // nothing follows it.
  EXPECT_TRUE(Contains(list.out, "  " + file + "  Test-Sig  2\n")) << list.out;

  RunResult list_json = Run({"list", "--json"});
  ASSERT_EQ(list_json.status, 0) << list_json.err;
  json entries = json::parse(list_json.out);
  ASSERT_TRUE(entries.is_array());
  ASSERT_EQ(entries.size(), 1u);
  const json& e = entries[0];
  EXPECT_EQ(e["id"], IdText(id));
  EXPECT_EQ(e["size"], 10000);
  EXPECT_EQ(e["name"], file);
  EXPECT_EQ(e["reason"], "Test-Sig");
  EXPECT_EQ(e["streams"], 2);
  ASSERT_TRUE(e["stored"].is_string());
  // A UTC time in whole seconds, such as 2019-06-01T10:00:00Z, has 20 characters, and a fraction
  // makes it longer. The exact value depends on the clock, so just the form is checked here, and
  // later that show gives the same time.
  EXPECT_EQ(
      e["stored"].get<std::string>().size() >= 20 && e["stored"].get<std::string>().back() == 'Z',
      true)
      << e["stored"];

  // Six digits are enough to name the object, as it is the only one in the store.
  RunResult show_json = Run({"show", "--json", IdText(id).substr(0, 6)});
  ASSERT_EQ(show_json.status, 0) << show_json.err;
  json o = json::parse(show_json.out);
  EXPECT_EQ(o["id"], IdText(id));
  EXPECT_EQ(o["name"], file);
  EXPECT_EQ(o["size"], 10000);
  // 0x26 is 0x02 + 0x04 + 0x20: hidden, system and archive.
  EXPECT_EQ(o["attributes"], 0x26);
  // The three times also cover how fractions are printed: none for a whole second, .5 without
  // trailing zeros, and the full seven digits where they are needed.
  EXPECT_EQ(o["created"], "2019-06-01T10:00:00Z");
  EXPECT_EQ(o["modified"], "2020-01-02T03:04:05.1234567Z");
  EXPECT_EQ(o["accessed"], "2021-03-04T05:06:07.5Z");
  EXPECT_EQ(o["stored"], e["stored"]);
  // The JSON holds the mode as a plain number: octal 0640 is 416 there, while the text form of
  // show prints it in octal.
  EXPECT_EQ(o["mode"], 0640);
  EXPECT_EQ(o["owner"], ::getuid());
  EXPECT_EQ(o["group"], ::getgid());
  EXPECT_EQ(o["reason"], "Test-Sig");
  ASSERT_TRUE(o["streams"].is_array());
  // A map makes the comparison independent of the order in which the streams are listed. The sizes
  // leave out the 0 marker byte: "[Zone" is 5 bytes and "hello world" is 11.
  std::map<std::string, uint64_t> streams;
  for (const json& s : o["streams"])
    streams[s["name"].get<std::string>()] = s["size"].get<uint64_t>();
  EXPECT_EQ(streams, (std::map<std::string, uint64_t>{{"Zone.Identifier", 5}, {"notes", 11}}));

  RunResult show = Run({"show", IdText(id)});
  ASSERT_EQ(show.status, 0) << show.err;
  for (const char* part : {"HSA (0x00000026)", "0640 (rw-r-----)", "2020-01-02T03:04:05.1234567Z",
                           "Test-Sig", "with hvq ", "  notes  11 bytes"}) {
    EXPECT_TRUE(Contains(show.out, part)) << part << " in\n" << show.out;
  }

  // Without --to the object goes back to the path it came from. No --overwrite is needed, because
  // --move has left that path free.
  RunResult restored = Run({"restore", IdText(id)});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.out, "restored " + IdText(id) + "  " + file + "\n");
  EXPECT_EQ(Metadata(file), before);  // before reading it, which may move its access time
  EXPECT_EQ(ReadFile(file), content);

  RunResult deleted = Run({"delete", IdText(id).substr(0, 4)});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted " + IdText(id) + "  " + file + "\n");
  EXPECT_EQ(Run({"count"}).out, "0\n");
  EXPECT_EQ(Run({"list"}).out, "");
  // An empty store lists as no text at all, but as an empty array in JSON, so that a reader of the
  // JSON can always parse it.
  EXPECT_EQ(Run({"list", "--json"}).out, "[]\n");
}

TEST_F(HvqE2eTest, MoveKeepsTheOriginalWhenTheStoreFails) {
  const std::string content = Content(2048, 2);
  WriteFile(home() + "/big", content);
  // 2048 bytes against a limit of 1024: the store has to fail before --move may remove anything.
  RunResult full = Run({"--limit", "1K", "store", "--move", "big"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err,
            "hvq: cannot store big: larger than the storage limit of 1 KiB (ERR_STORAGE_FULL)\n");
  EXPECT_EQ(ReadFile(home() + "/big"), content) << "the original is kept";
  EXPECT_EQ(Run({"count"}).out, "0\n");

  // The limit is inclusive: a file of exactly 2048 bytes fits into 2K.
  RunResult fits = Run({"--limit", "2K", "store", "--move", "big"});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_FALSE(Exists(home() + "/big"));
  // The first 16 characters of a result line are the identifier. Exporting by it shows that the
  // content is in the store now that the original is gone.
  EXPECT_EQ(Run({"export", fits.out.substr(0, 16)}).out, content);

  // A second store of the same file finds it already quarantined, and --move removes it.
  WriteFile(home() + "/big", content);
  RunResult again = Run({"--limit", "2K", "store", "--move", "big"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, fits.out.substr(0, 16) + "  " + home() + "/big  (already quarantined as " +
                           fits.out.substr(0, 16) + ")\n");
  EXPECT_FALSE(Exists(home() + "/big"));
}

// Files stored several at a time each go through a storage of their own worker: the size
// limit holds for every one of them, and what each stored is counted and listed.
TEST_F(HvqE2eTest, EveryWorkerOfABatchKeepsTheSizeLimit) {
  std::vector<std::string> args = {"--limit", "2K", "store", "-j", "4"};
  for (int i = 0; i < 16; ++i) {
    const std::string name = "f" + std::to_string(i);
    // Even numbers get 1024 bytes and odd ones 4096, on either side of the 2048 byte limit. Eight
    // must be stored and eight refused, and they alternate so that both kinds are spread over the
    // batch.
    WriteFile(home() + "/" + name, Content(i % 2 == 0 ? 1024 : 4096, 10 + i));
    args.push_back(name);
  }
  RunResult r = Run(args);
  // A single refused file is enough for status 1, although the other eight are stored and reported
  // on standard output.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out).size(), 8u) << r.out;
  EXPECT_EQ(Lines(r.err).size(), 8u) << r.err;
  for (const std::string& line : Lines(r.err))
    EXPECT_TRUE(Contains(line, "larger than the storage limit of 2 KiB")) << line;
  EXPECT_EQ(Run({"count", "--refresh"}).out, "8\n");
  EXPECT_EQ(Lines(Run({"list"}).out).size(), 8u);
}

// A file an earlier store left unfinished (here: empty, so it is not listed) holds the
// object's name: a new store of the same file says so and how to clear it, not that the
// file is stored.
TEST_F(HvqE2eTest, AStoreBlockedByAnUnfinishedCopySaysSoAndDeleteClearsIt) {
  const std::string content = Content(700, 4);
  WriteFile(home() + "/doc", content);
  RunResult first = Run({"store", "doc"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string id = first.out.substr(0, 16);
  // Cutting the container to length 0 keeps its file name, and with it the identifier, while
  // nothing of the object can be read from it any more.
  ASSERT_EQ(::truncate((store() + "/" + id + ".zrq").c_str(), 0), 0);
  ASSERT_EQ(Run({"count"}).out, "0\n");

  // Run both without and with --move, since a blocked store must leave the original in place in
  // either case.
  for (const char* move : {"", "--move"}) {
    std::vector<std::string> args = {"store", "doc"};
    // The empty entry must add nothing: passed on as an argument it would be an empty file name,
    // which is a usage error. Otherwise the option goes behind the command: store --move doc.
    if (*move != '\0') args.insert(args.begin() + 1, move);
    RunResult again = Run(args);
    EXPECT_EQ(again.status, 1) << move;
    EXPECT_EQ(again.err, "hvq: cannot store doc: an unfinished copy " + id +
                             " of an earlier store is in the way (hvq delete " + id +
                             " removes it) (ERR_ALREADY_EXISTS)\n")
        << move;
    EXPECT_EQ(ReadFile(home() + "/doc"), content) << move;
  }
  RunResult deleted = Run({"delete", id});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  RunResult stored = Run({"store", "doc"});
  ASSERT_EQ(stored.status, 0) << stored.err;
  // The same file gets the same identifier as before. That is why the leftover was in the way at
  // all, and why deleting it is enough.
  EXPECT_EQ(stored.out.substr(0, 16), id);
  EXPECT_EQ(Run({"export", id}).out, content);
}

TEST_F(HvqE2eTest, TheCopyAKilledStoreLeftIsClearedByTheNextStoreOfTheFile) {
  const std::string big = home() + "/big.iso";
  // The size keeps the copy busy long enough for the signal to hit it midway; being sparse, the
  // file is made at once.
  ASSERT_TRUE(MakeSparseFile(big, 400ll << 20));
  // The store folder is made beforehand, so that the wait below has a folder to look into from its
  // first round.
  std::filesystem::create_directories(store());
  pid_t pid = Start({"store", "big.iso"});
  ASSERT_GT(pid, 0);
  // Killed once its new object's file exists, that is while its content is copied: the file
  // stays behind, hidden and unfinished, as a power cut would leave it.
  ASSERT_TRUE(WaitForObjectFile(store()));
  ::kill(pid, SIGKILL);
  // A kill takes effect on its own time. The process has to be gone before the store is counted
  // and used again, or it could still be holding or writing the object file.
  Finish(pid);
  ASSERT_EQ(Run({"count", "--refresh"}).out, "0\n") << "the copy is no stored object";

  // No hvq delete comes in between: unlike the emptied container in the test before, the copy a
  // killed store leaves does not block the next store of the file.
  RunResult again = Run({"store", "big.iso"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Run({"count", "--refresh"}).out, "1\n");
  ASSERT_EQ(Run({"export", again.out.substr(0, 16), "-o", "out.iso"}).status, 0);
  // cmp compares the two files on disk, which spares the test from holding 400 MiB twice in
  // memory.
  EXPECT_EQ(Sh("cmp " + Quote(big) + " " + Quote(home() + "/out.iso") + " && echo same"), "same\n");
}

TEST_F(HvqE2eTest, RestoreRefusesToReplaceUnlessOverwriteGoesElsewhereAndGoesOnAfterAFailure) {
  WriteFile(home() + "/a", "one");
  WriteFile(home() + "/b", "two");
  std::vector<uint64_t> ids = Store({"a", "b"});
  ASSERT_EQ(ids.size(), 2u);
  const std::string a = IdText(ids[0]), b = IdText(ids[1]);
  // After this the path of a is taken and the path of b is free, so one command meets both a
  // refusal and a success. The refused one comes first, to show that the run goes on after it.
  WriteFile(home() + "/a", "changed");
  ASSERT_EQ(::unlink((home() + "/b").c_str()), 0);

  RunResult r = Run({"restore", a, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hvq: cannot restore " + a + ": " + home() +
                       "/a already exists (use --overwrite to replace it) (ERR_ALREADY_EXISTS)\n");
  EXPECT_EQ(r.out, "restored " + b + "  " + home() + "/b\n")
      << "the next identifier is still restored";
  EXPECT_EQ(ReadFile(home() + "/a"), "changed");
  EXPECT_EQ(ReadFile(home() + "/b"), "two");

  r = Run({"restore", "--overwrite", a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/a"), "one");

  ASSERT_EQ(::mkdir((home() + "/elsewhere").c_str(), 0755), 0);
  // With several identifiers --to names an existing folder, and --flat puts both files directly
  // into it under their last name, not under their former folders.
  r = Run({"restore", a, b, "--to", "elsewhere", "--flat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/elsewhere/a"), "one");
  EXPECT_EQ(ReadFile(home() + "/elsewhere/b"), "two");
  // With a single identifier --to may also be the name of a new file. The result line repeats that
  // name as it was given, here a relative one.
  r = Run({"restore", a, "--to", "elsewhere/renamed"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "restored " + a + "  elsewhere/renamed\n");
  EXPECT_EQ(ReadFile(home() + "/elsewhere/renamed"), "one");

  // Two objects cannot go into one file, so a target that is no existing folder is refused before
  // anything is written: not even the first object appears under that name.
  r = Run({"restore", a, b, "--to", "elsewhere/one-file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "is not a folder")) << r.err;
  EXPECT_TRUE(Contains(r.err, "(ERR_INVALID_PARAMETER)\n")) << r.err;
  EXPECT_FALSE(Exists(home() + "/elsewhere/one-file"));

  r = Run({"restore", a, "--to", "nowhere/a"});
  // A missing target folder has the same exit status as a missing object, which sets it apart from
  // the general failure status 1 above.
  EXPECT_EQ(r.status, kExitNotFound);
  EXPECT_TRUE(Contains(r.err, "hvq: cannot restore " + a + ": no such folder: nowhere (ERR_"))
      << r.err;
}

TEST_F(HvqE2eTest, IdentifiersMayBeUniquePrefixesAndAmbiguousOrUnknownOnesAreErrors) {
  // Eighteen objects: besides ids[3], two of them must share their first digit.
  std::vector<std::string> files;
  // An identifier starts with one of 16 digits. Without ids[3] there are 17 others, so at least
  // two of them share their first digit, whatever the identifiers turn out to be.
  for (int i = 0; i < 18; ++i) {
    files.push_back("f" + std::to_string(i));
    WriteFile(home() + "/" + files.back(), Content(100, 100 + i));
  }
  std::vector<uint64_t> ids = Store(files);
  ASSERT_EQ(ids.size(), 18u);
  // Both collections are filled from the same identifiers: by_digit is searched for an ambiguous
  // prefix, two_digit for a prefix that no object has.
  std::map<char, std::vector<std::string>> by_digit;
  std::set<std::string> two_digit;
  for (uint64_t id : ids) {
    by_digit[IdText(id)[0]].push_back(IdText(id));
    two_digit.insert(IdText(id).substr(0, 2));
  }
  // An ambiguous one-digit prefix that stays ambiguous when the object deleted first below
  // (ids[3]) is gone.
  const std::string full = IdText(ids[3]);
  // Counts just the identifiers other than full, and wants at least two of them. A group of full
  // and one more would become unique once full is deleted, and the last step would then delete
  // that other object too.
  auto shared = std::find_if(by_digit.begin(), by_digit.end(), [&](const auto& p) {
    return std::count_if(p.second.begin(), p.second.end(),
                         [&](const std::string& id) { return id != full; }) > 1;
  });
  ASSERT_NE(shared, by_digit.end());

  RunResult r = Run({"show", std::string(1, shared->first)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(Contains(
      r.err, "hvq: cannot show " + std::string(1, shared->first) + ": ambiguous identifier"))
      << r.err;
  // The message names the candidates in ascending order, so the group is sorted before its first
  // two are looked for. No more than those two are checked.
  std::sort(shared->second.begin(), shared->second.end());
  EXPECT_TRUE(Contains(r.err, shared->second[0] + ", " + shared->second[1])) << r.err;
  EXPECT_TRUE(Contains(r.err, "(ERR_NOT_MATCHED)\n")) << r.err;

  // The shortest unique prefix of one identifier, typed in upper case.
  size_t k = 1;
  // Counts the identifiers that agree with full in their first k digits; full itself is among
  // them, so the loop ends at a count of 1. With 3fa... as full and one other starting with 3c, k
  // = 1 counts two and k = 2 counts one, which gives the prefix 3f.
  while (std::count_if(ids.begin(), ids.end(),
                       [&](uint64_t id) { return IdText(id).compare(0, k, full, 0, k) == 0; }) > 1)
    ++k;
  std::string prefix = full.substr(0, k);
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::toupper);
  r = Run({"show", "--json", prefix});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["id"], full);

  std::string unknown;
  // 18 objects take up at most 18 of the 256 two-digit prefixes, so a free one is found. Shifting
  // by 56 bits puts i into the top byte, which is printed first: 0x1f becomes "1f".
  for (int i = 0; i < 256 && unknown.empty(); ++i) {
    std::string two = IdText(static_cast<uint64_t>(i) << 56).substr(0, 2);
    if (two_digit.count(two) == 0) unknown = two;
  }
  r = Run({"export", unknown});
  EXPECT_EQ(r.status, kExitNotFound);
  EXPECT_EQ(r.err, "hvq: cannot export " + unknown +
                       ": no stored object has this identifier (ERR_OBJECT_NOT_FOUND)\n");

  r = Run({"show", "xyz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "hvq: cannot show xyz: not an identifier (1 to 16 hexadecimal digits) "
            "(ERR_INVALID_PARAMETER)\n");

  // A full identifier that is not stored.
  r = Run({"show", unknown + "00000000000000"});
  // The two unused digits and fourteen zeros make the full 16, so this goes through the lookup of
  // a complete identifier and not of a prefix.
  EXPECT_EQ(r.status, kExitNotFound);
  EXPECT_TRUE(Contains(r.err, "(ERR_OBJECT_NOT_FOUND)\n")) << r.err;

  // One good and one ambiguous identifier: the good one is deleted, the status says a failure.
  r = Run({"delete", full, std::string(1, shared->first)});
  EXPECT_EQ(r.status, 1);
  // ids[3] belongs to the fourth file, f3. The ambiguous identifier must delete none of its
  // candidates, which leaves 18 - 1 = 17 objects.
  EXPECT_EQ(r.out, "deleted " + full + "  " + home() + "/f3\n");
  EXPECT_EQ(Run({"count"}).out, "17\n");
}

TEST_F(HvqE2eTest, FilesThatCannotBeStoredGetOneLineEachAndTheRestIsStored) {
  ASSERT_EQ(::mkdir((home() + "/folder").c_str(), 0755), 0);
  WriteFile(home() + "/good", "good");
  ASSERT_EQ(::symlink("good", (home() + "/link").c_str()), 0);
  // The folder is made by the test, because a stray file has to lie in it before hvq has run at
  // all.
  std::filesystem::create_directories(store());
  const std::string inside = store() + "/stray";
  WriteFile(inside, "stray");
  RunResult r = Run({"store", "missing", "folder", "good", "link", inside});
  // A missing file alone ends with kExitNotFound; with failures of other kinds beside it the
  // status is the general 1.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(Contains(r.out, "  " + home() + "/good\n")) << r.out;
  // The errors come in the order of the arguments. The link is refused although it points to a
  // good file: links are not followed but named as such, so the user can store the target instead.
  EXPECT_EQ(r.err,
            "hvq: cannot store missing: no such file (ERR_OBJECT_NOT_FOUND)\n"
            "hvq: cannot store folder: is a directory (ERR_INVALID_PARAMETER)\n"
            "hvq: cannot store link: is a symbolic link (store the file it points to) "
            "(ERR_NOT_SUPPORTED)\n"
            "hvq: cannot store " +
                inside + ": is in the store folder (ERR_INVALID_PARAMETER)\n");
  EXPECT_EQ(Run({"count"}).out, "1\n");
  // A refused file inside the store folder is left where it was.
  EXPECT_TRUE(Exists(inside));
}

TEST_F(HvqE2eTest, ManyFilesAreStoredSeveralAtATimeAndReportedInTheirOrder) {
  // Small files go in batches stored four at a time; the large one in the middle on its own.
  std::vector<std::string> args = {"store", "--move", "-j", "4"};
  std::vector<std::string> contents;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "f" + std::to_string(i);
    // File 20 has 3 MiB and the others have 100 to 139 bytes. As the content differs from file to
    // file, the export below would notice an identifier printed beside the wrong name.
    contents.push_back(i == 20 ? Content(3 << 20, 7)
                               : Content(100 + static_cast<size_t>(i), static_cast<unsigned>(i)));
    WriteFile(home() + "/" + name, contents.back());
    args.push_back(name);
  }
  RunResult r = Run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 40u) << r.out;
  for (int i = 0; i < 40; ++i) {
    // The text after the identifier is compared by position: a file that finished early must wait
    // until those named before it have been reported.
    EXPECT_EQ(lines[i].substr(16), "  " + home() + "/f" + std::to_string(i))
        << "in the order given";
    EXPECT_EQ(Run({"export", lines[i].substr(0, 16)}).out, contents[i]);
    EXPECT_FALSE(Exists(home() + "/f" + std::to_string(i))) << "moved";
  }
  EXPECT_EQ(Run({"count", "--refresh"}).out, "40\n");

  // One file named twice in one batch: stored once, whichever store came first; the other
  // finds it already quarantined.
  WriteFile(home() + "/x", "x");
  WriteFile(home() + "/y", "y");
  // Both stores of x may run at the same moment, and either may win. The test therefore compares
  // the two lines as a set, while the identifier must be the same in both.
  RunResult twice = Run({"store", "-j", "2", "x", "x", "y"});
  EXPECT_EQ(twice.status, 0) << twice.err;
  const std::vector<std::string> stored = Lines(twice.out);
  ASSERT_EQ(stored.size(), 3u) << twice.out;
  const std::string x_id = stored[0].substr(0, 16);
  EXPECT_EQ(stored[1].substr(0, 16), x_id);
  std::set<std::string> x_lines = {stored[0].substr(16), stored[1].substr(16)};
  EXPECT_EQ(x_lines,
            (std::set<std::string>{"  " + home() + "/x",
                                   "  " + home() + "/x  (already quarantined as " + x_id + ")"}));
  EXPECT_EQ(twice.err, "");
  // 40 from the first run, then x and y: the second x adds no object.
  EXPECT_EQ(Run({"count"}).out, "42\n");
  EXPECT_EQ(Run({"store", "-j", "0", "x"}).status, 2) << "at least one at a time";
}

TEST_F(HvqE2eTest, AnUnreadableFileIsReportedAndKept) {
  WriteFile(home() + "/secret", "secret");
  // Mode 0 keeps out even the owner of the file, so an ordinary user is refused here although the
  // home belongs to that user. Root is not bound by it, which is why the user is changed below.
  ASSERT_EQ(::chmod((home() + "/secret").c_str(), 0), 0);
  RunOptions options;
  if (::geteuid() == 0) {
    // root reads any file: the program runs as an ordinary user instead.
    GiveHomeToNobody();
    options.as_nobody = true;
  }
  RunResult r = Run({"store", "--move", "secret"}, options);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "hvq: cannot store secret: permission denied (ERR_ACCESS_DENIED)\n");
  EXPECT_TRUE(Exists(home() + "/secret"));
  // Counted as the same user as the store was run, so that both runs work under the same rights.
  EXPECT_EQ(Run({"count"}, options).out, "0\n");
}

// Removing a file takes write permission on its folder, not on the file itself. A folder that can
// be read but not written therefore lets the copy succeed and the removal fail.
TEST_F(HvqE2eTest, AMoveWhoseOriginalCannotBeRemovedKeepsBothAndSaysSo) {
  ASSERT_EQ(::mkdir((home() + "/locked").c_str(), 0755), 0);
  WriteFile(home() + "/locked/f", "data");
  RunOptions options;
  if (::geteuid() == 0) {
    // root may remove any file: the program runs as an ordinary user, in a folder of root's.
    GiveHomeToNobody();
    // This comes after the home has been given away, so that it has the last word on the owner.
    // With mode 0755, others can enter and read a folder of root's but not remove anything from
    // it.
    ASSERT_EQ(::lchown((home() + "/locked").c_str(), 0, 0), 0);
    options.as_nobody = true;
  } else {
    ASSERT_EQ(::chmod((home() + "/locked").c_str(), 0555), 0);
  }
  RunResult r = Run({"store", "--move", "locked/f"}, options);
  EXPECT_EQ(r.status, 1);
  // The status is a failure, yet the result line is printed all the same: the object is in the
  // store, and the user needs its identifier.
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  const std::string id = r.out.substr(0, 16);
  EXPECT_EQ(r.err,
            "hvq: cannot remove locked/f: stored as " + id +
                ", but the original is still there: permission denied (ERR_ACCESS_DENIED)\n");
  EXPECT_EQ(ReadFile(home() + "/locked/f"), "data");
  EXPECT_EQ(Run({"export", id}, options).out, "data");
}

TEST_F(HvqE2eTest, UsageErrorsExitWithTwoAndHelpWithZero) {
  // One argument list per run. Each must end with status 2, a single line on standard error that
  // starts with "hvq: ", and nothing on standard output.
  const std::vector<std::vector<std::string>> usage_errors = {
      {},
      {"frobnicate"},
      {"--bogus", "list"},
      {"store"},
      {"restore"},
      {"show"},
      {"update", "0123"},
      {"update", "--reason", "x"},  // nothing selected
      {"--streams", "zip", "list"},
      {"--limit", "12Q", "list"},
      {"--trace", "loud", "list"},
      {"store", "--reason", std::string(1024, 'r'), "x"},
      {"list", "--sort", "age"},
      {"list", "--since", "yesterday"},
      {"verify", "--larger", "big"},
      // Commands that act on what they select refuse to run on nothing said.
      {"delete"},
      {"export"},
      // An empty value never falls back to a default; a limit of 0 would refuse everything.
      {"--store", "", "count"},
      {"export", "0123", "-o", ""},
      {"restore", "0123", "--to", ""},
      {"show", ""},
      {"store", ""},
      {"--trace", "", "list"},
      {"--limit", "0", "store", "x"},
      {"--limit", "0K", "store", "x"},
  };
  for (const auto& args : usage_errors) {
    RunResult r = Run(args);
    // The arguments in quotes for the failure messages, so that an empty argument can be seen
    // there.
    std::string shown;
    for (const std::string& a : args) shown += "'" + a + "' ";
    EXPECT_EQ(r.status, 2) << shown << ": " << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << shown << ": " << r.err;
    EXPECT_EQ(r.err.rfind("hvq: ", 0), 0u) << shown << ": " << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  // This holds only because no run so far in this test was meant to get as far as opening the
  // store; a successful command placed above it could create the folder.
  EXPECT_FALSE(Exists(store())) << "a usage error touches no store";
  // The line points to the command's own help, and an unknown command to the closest one.
  EXPECT_TRUE(Contains(Run({"delete"}).err, "(see 'hvq delete --help')\n"));
  EXPECT_TRUE(Contains(Run({"list", "--sort", "age"}).err, "(see 'hvq list --help')\n"));
  // A left-out letter, two swapped letters and an unfinished word still find their command,
  // whereas the frobnicate below is too far from any command and gets no suggestion.
  for (const auto& [typed, meant] : std::vector<std::pair<std::string, std::string>>{
           {"stor", "store"}, {"lsit", "list"}, {"restroe", "restore"}, {"veri", "verify"}}) {
    RunResult r = Run({"--store", store(), typed, "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "hvq: unknown command '" + typed + "'; did you mean '" + meant +
                         "'? (see 'hvq --help')\n");
  }
  EXPECT_EQ(Run({"frobnicate"}).err, "hvq: unknown command 'frobnicate' (see 'hvq --help')\n");

  RunResult version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("hvq ", 0), 0u) << version.out;
  RunResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* cmd :
       {"store", "list", "show", "restore", "delete", "count", "export", "update"}) {
    EXPECT_TRUE(Contains(help.out, cmd)) << cmd;
    RunResult h = Run({cmd, "--help"});
    EXPECT_EQ(h.status, 0) << cmd;
    EXPECT_TRUE(Contains(h.out, std::string("Usage: hvq ") + cmd)) << h.out;
  }
  EXPECT_TRUE(Contains(Run({"store", "--help"}).out, "--move"));
  EXPECT_TRUE(Contains(Run({"restore", "--help"}).out, "--overwrite"));
}

TEST_F(HvqE2eTest, ADamagedContainerIsNamedAndTheOthersAreStillListed) {
  WriteFile(home() + "/one", "one");
  WriteFile(home() + "/two", "two");
  std::vector<uint64_t> ids = Store({"one", "two"});
  ASSERT_EQ(ids.size(), 2u);
  // A container file of garbage, one cut short, and a file whose name is not an identifier.
  WriteFile(store() + "/0123456789abcdef.zrq", Content(300, 3));
  // Half of a good container begins as a valid one and ends too early, a different failure from
  // garbage right at the start. It gets a name of its own, so the whole one stays in the store and
  // must still be listed.
  std::string whole = ReadFile(store() + "/" + IdText(ids[1]) + ".zrq");
  WriteFile(store() + "/fedcba9876543210.zrq", whole.substr(0, whole.size() / 2));
  // The final g is no hexadecimal digit. Such a file has no identifier to be named by, so its
  // message gives the path instead.
  WriteFile(store() + "/0123456789abcdeg.zrq", "x");

  RunResult r = Run({"list"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> out = Lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  // Compared as a set: which of the two objects is listed first does not matter here.
  std::set<std::string> listed = {out[0].substr(0, 16), out[1].substr(0, 16)};
  EXPECT_EQ(listed, (std::set<std::string>{IdText(ids[0]), IdText(ids[1])}));
  std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), 3u) << r.err;
  EXPECT_TRUE(Contains(r.err, "hvq: cannot read 0123456789abcdef: ")) << r.err;
  EXPECT_TRUE(Contains(r.err, "hvq: cannot read fedcba9876543210: ")) << r.err;
  EXPECT_TRUE(Contains(
      r.err, "hvq: cannot read " + store() +
                 "/0123456789abcdeg.zrq: its file name is not an identifier (ERR_NOT_MATCHED)\n"))
      << r.err;
  for (const std::string& line : err)
    EXPECT_TRUE(Contains(line, " (ERR_") && line.back() == ')') << line;

  RunResult json_list = Run({"list", "--json"});
  EXPECT_EQ(json_list.status, 1);
  // The errors go to standard error alone, so standard output is still complete JSON holding the
  // two good objects.
  EXPECT_EQ(json::parse(json_list.out).size(), 2u);

  r = Run({"show", "0123456789abcdef"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  // Deleting needs just the identifier from the file name; a container that list and show cannot
  // read can be removed this way.
  r = Run({"delete", "0123456789abcdef"});
  EXPECT_EQ(r.status, 0) << "a damaged container can still be deleted: " << r.err;
  EXPECT_FALSE(Exists(store() + "/0123456789abcdef.zrq"));
}

TEST_F(HvqE2eTest, ALargeStoreListsTheSameOnSeveralThreadsAsOnOne) {
  // Enough objects for the list to read them on several threads; two damaged among them.
  std::vector<std::string> args = {"store"};
  for (int i = 0; i < 700; ++i) {
    WriteFile(home() + "/f" + std::to_string(i), Content(40, static_cast<unsigned>(i)));
    args.push_back("f" + std::to_string(i));
  }
  ASSERT_EQ(Run(args).status, 0);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(store()))
    if (e.path().extension() == ".zrq") names.push_back(e.path().filename().string());
  // Sorted by name, so that the positions 10 and 600 lie far apart and their order is known: the
  // error for names[10] has to come before the one for names[600].
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 700u);
  for (const std::string& name : {names[10], names[600]})
    WriteFile(store() + "/" + name, Content(300, 9));

  RunResult threads = Run({"list"});
  RunResult one = Run({"--trace", "1", "list"});  // with a trace, one thread reads them all
  EXPECT_EQ(threads.status, 1);
  EXPECT_EQ(Lines(threads.out).size(), 698u);
  // Whole outputs are compared, so the threads may change neither the order of the lines nor their
  // text. The equal error output also shows that trace level 1 adds no line of its own here.
  EXPECT_EQ(threads.out, one.out);
  EXPECT_EQ(threads.err, one.err);
  const std::vector<std::string> err = Lines(threads.err);
  ASSERT_EQ(err.size(), 2u) << threads.err;
  EXPECT_TRUE(Contains(err[0], "cannot read " + names[10].substr(0, 16) + ": "))
      << "in the order of the walk";
  EXPECT_TRUE(Contains(err[1], "cannot read " + names[600].substr(0, 16) + ": "));
  RunResult json_threads = Run({"list", "--json"});
  EXPECT_EQ(json_threads.out, Run({"--trace", "1", "list", "--json"}).out);
}

TEST_F(HvqE2eTest, NamesWithControlCharactersCannotForgeOutputAndRestoreToTheSameBytes) {
  // The line feed is followed by what looks like another result line, an identifier, two spaces
  // and a name. Then come a terminal sequence that clears the line, a byte that is not valid in
  // UTF-8 and a control character.
  const std::string name = std::string("evil\nabcdef0123456789  etc-passwd\x1b[2K\xff\x01.txt");
  WriteFile(home() + "/" + name, "payload");
  RunResult r = Run({"store", "--move", "--reason", "line\nbreak", name});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  // Special bytes are printed as visible escapes, \n or \x with two digits, so the name takes up
  // one line and the terminal acts on none of it.
  EXPECT_TRUE(Contains(r.out, "evil\\nabcdef0123456789  etc-passwd\\x1b[2K\\xff\\x01.txt\n"))
      << r.out;
  const std::string id = r.out.substr(0, 16);

  r = Run({"list"});
  ASSERT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(Contains(r.out, "line\\nbreak")) << r.out;
  r = Run({"show", id});
  for (const std::string& line : Lines(r.out)) {
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and fail
    // the comparison with 0x20.
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << line;
  }

  json entries = json::parse(Run({"list", "--json"}).out);
  ASSERT_EQ(entries.size(), 1u);
  // A JSON string cannot carry the byte 0xff, so the exact name is given in hexadecimal. The
  // reason is valid text, and its line feed comes back through the normal JSON escape.
  EXPECT_EQ(entries[0]["name_hex"], Hex(home() + "/" + name));
  EXPECT_EQ(entries[0]["reason"], "line\nbreak");
  EXPECT_EQ(json::parse(Run({"show", "--json", id}).out)["name_hex"], Hex(home() + "/" + name));

  r = Run({"restore", id});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(home() + "/" + name), "payload");
}

TEST_F(HvqE2eTest, ALargeFileShowsAProgressBarOnlyOnATerminal) {
  const std::string big = home() + "/big.iso";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A little real data at the start makes the later comparison mean more than one zero being
    // equal to another; the rest of the 200 MiB is a hole.
    std::string head = Content(4096, 9);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, 200ll << 20), 0);
    ::close(fd);
  }
  RunResult r = RunOnTerminal({"store", "big.iso"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
  const std::string id = r.out.substr(0, 16);
  EXPECT_TRUE(Contains(r.err, "storing big.iso")) << r.err.substr(0, 300);
  EXPECT_TRUE(Contains(r.err, "%  ")) << r.err.substr(0, 300);
  EXPECT_TRUE(Contains(r.err, "/ 200 MiB")) << r.err.substr(0, 300);
  // Keeps the subtraction in the next check from wrapping around on a short output. The four bytes
  // are a carriage return and the three of the sequence that clears to the end of the line.
  ASSERT_GE(r.err.size(), 4u);
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K") << "the bar ends with a clean line";

  r = RunOnTerminal({"restore", id, "--to", "copy.iso"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "restoring copy.iso")) << r.err.substr(0, 300);
  EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\033[K");
  struct stat st {};
  ASSERT_EQ(::stat((home() + "/copy.iso").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 200ll << 20);

  r = RunOnTerminal({"export", id, "-o", "exported.iso"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "exporting " + id)) << r.err.substr(0, 300);
  EXPECT_EQ(Sh("cmp " + Quote(big) + " " + Quote(home() + "/exported.iso") + " && echo same"),
            "same\n");

  // Not on a terminal: no progress output at all.
  ASSERT_EQ(::unlink((home() + "/copy.iso").c_str()), 0);
  // The earlier copy had to be removed first, as restore would refuse to replace it without
  // --overwrite and its error would end up in the output checked here.
  r = Run({"restore", id, "--to", "copy.iso"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(HvqE2eTest, AnInterruptedMoveLeavesTheOriginalAndNoPartialObject) {
  const std::string big = home() + "/big.iso";
  ASSERT_TRUE(MakeSparseFile(big, 400ll << 20));
  std::filesystem::create_directories(store());
  // The second file does not exist. Had the run gone on to it, there would be an error about a
  // missing file; instead it is merely counted in the line "1 file not stored".
  pid_t pid = Start({"store", "--move", "big.iso", "never-reached"});
  ASSERT_GT(pid, 0);
  // Interrupt once the new object's file exists, that is while its content is copied.
  ASSERT_TRUE(WaitForObjectFile(store()));
  // Unlike SIGKILL, SIGINT can be handled: the program stops the copy, removes its partial object
  // and reports, which is what the checks below look for.
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  RunResult r = Finish(pid);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "hvq: cannot store big.iso: interrupted (ERR_FAILED)\n"
            "hvq: interrupted; 1 file not stored\n");
  struct stat st {};
  ASSERT_EQ(::stat(big.c_str(), &st), 0) << "the original is kept";
  EXPECT_EQ(st.st_size, 400ll << 20);
  // ls -A shows hidden names too, so a leftover under a temporary name would be noticed. The audit
  // log is left out because it may stay behind in the store folder after the failed store.
  EXPECT_EQ(Sh("ls -A " + Quote(store()) + " | grep -vx audit.jsonl"), "")
      << "no partial object is left";
  EXPECT_EQ(Run({"count"}).out, "0\n");
}

TEST_F(HvqE2eTest, ExportWritesTheContentAndNothingElse) {
  const std::string content = Content(50000, 5);
  WriteFile(home() + "/data", content);
  std::vector<uint64_t> ids = Store({"data"});
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = IdText(ids[0]);
  RunResult r = Run({"export", id});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output holds exactly the 50000 bytes, with no result line or final line feed, so it
  // can be piped on.
  EXPECT_EQ(r.out, content);
  EXPECT_EQ(r.err, "");

  WriteFile(home() + "/existing", "old and longer than nothing");
  r = Run({"export", id.substr(0, 8), "-o", "existing", "--overwrite"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With -o the content goes to the file and standard output stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(home() + "/existing"), content);

  r = Run({"export", id, "-o", "no/such/folder/x"});
  EXPECT_EQ(r.status, kExitNotFound);
  EXPECT_TRUE(Contains(r.err, "hvq: cannot export " + id + ": no/such/folder/x: ")) << r.err;
  EXPECT_TRUE(Contains(r.err, "(ERR_OBJECT_NOT_FOUND)")) << r.err;
}

TEST_F(HvqE2eTest, UpdateReplacesTheReasonAndKeepsWhoStoredIt) {
  WriteFile(home() + "/f", "f");
  std::vector<uint64_t> ids = Store({"f"}, "first");
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = IdText(ids[0]);
  // Recorded before the update, so that the fields about the storing, that is the user, the host
  // and the time, can be compared with what show gives afterwards.
  json before = json::parse(Run({"show", "--json", id}).out);
  RunResult r = Run({"update", id.substr(0, 5), "--reason", "second"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "updated " + id + "\n");
  json after = json::parse(Run({"show", "--json", id}).out);
  EXPECT_EQ(before["reason"], "first");
  EXPECT_EQ(after["reason"], "second");
  EXPECT_EQ(after["stored_by"], before["stored_by"]);
  EXPECT_EQ(after["host"], before["host"]);
  EXPECT_EQ(after["stored"], before["stored"]);
}

// Several objects at once: by identifiers, a list and filters; one that fails is reported
// and the others are updated; --dry-run changes nothing.
TEST_F(HvqE2eTest, UpdateActsOnEverySelectedObjectAndGoesOnPastOneThatFails) {
  for (const char* name : {"a1", "a2", "b1"}) WriteFile(home() + "/" + name, name);
  const std::vector<uint64_t> ids = Store({"a1", "a2", "b1"}, "Eicar");
  ASSERT_EQ(ids.size(), 3u);
  // Reads the reasons back from the store in the order of ids. It is called after each step, so it
  // also shows that the objects not selected have kept theirs.
  auto reasons = [&] {
    std::vector<std::string> out;
    for (uint64_t id : ids)
      out.push_back(json::parse(Run({"show", "--json", IdText(id)}).out)["reason"]);
    return out;
  };
  // The pattern a* takes in a1 and a2 but not b1, hence two lines. Under -n they say "would
  // update", and all three reasons stay as they were.
  RunResult dry = Run({"update", "--path", home() + "/a*", "--reason", "checked", "-n"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(Lines(dry.out).size(), 2u) << dry.out;
  EXPECT_TRUE(Contains(dry.out, "would update " + IdText(ids[0]))) << dry.out;
  EXPECT_EQ(reasons(), (std::vector<std::string>{"Eicar", "Eicar", "Eicar"}));

  RunResult some = Run({"update", "--path", home() + "/a*", "--reason", "checked"});
  EXPECT_EQ(some.status, 0) << some.err;
  EXPECT_EQ(reasons(), (std::vector<std::string>{"checked", "checked", "Eicar"}));

  // The list holds one stored identifier and one that is not in the store, to show that the first
  // is updated although the second fails.
  WriteFile(home() + "/ids", IdText(ids[2]) + "\nfedcba9876543210\n");
  RunResult mixed = Run({"update", "--ids-from", "ids", "--reason", "seen"});
  // One object was updated, yet the status reports the failure; as the only failure is an unknown
  // identifier, it is kExitNotFound and not 1.
  EXPECT_EQ(mixed.status, kExitNotFound);
  EXPECT_EQ(mixed.out, "updated " + IdText(ids[2]) + "\n");
  EXPECT_TRUE(Contains(mixed.err, "fedcba9876543210: no stored object")) << mixed.err;
  EXPECT_EQ(reasons(), (std::vector<std::string>{"checked", "checked", "seen"}));
}

TEST_F(HvqE2eTest, TheStoreFolderComesFromTheOptionTheEnvironmentTheConfigurationOrTheHome) {
  WriteFile(home() + "/f", "f");
  RunOptions env_store;
  env_store.env["HVQ_STORE"] = home() + "/by-env";
  EXPECT_EQ(Run({"store", "f"}, env_store).status, 0);
  // Read back by naming the folder outright, so the count shows where the object has really
  // landed. The relative by-env is the same folder as the absolute one in the environment.
  EXPECT_EQ(Run({"--store", "by-env", "count", "--refresh"}).out, "1\n");

  // Without $HVQ_STORE: the configuration file's store, then the home folder's.
  RunOptions config;
  // An empty value counts as no value, which lets the next source in line, the configuration file,
  // decide.
  config.env["HVQ_STORE"] = "";
  config.env["HVQ_CONFIG"] = home() + "/hvq.conf";
  WriteFile(home() + "/hvq.conf", "store = \"" + home() + "/by-config\"\n");
  EXPECT_EQ(Run({"store", "f"}, config).status, 0);
  EXPECT_EQ(Run({"--store", "by-config", "count", "--refresh"}).out, "1\n");

  RunOptions xdg;
  xdg.as_nobody = true;  // root's default is the machine's store, not one in its home
  xdg.env["HVQ_STORE"] = "";
  xdg.env["XDG_DATA_HOME"] = home() + "/xdg";
  ::chmod(home().c_str(), 01777);
  // The home was opened to everyone just before, so that the ordinary user can make the xdg
  // folders in it. The file gets its own mode as well, to be readable for that user whatever the
  // umask is.
  WriteFile(home() + "/g", "g");
  ::chmod((home() + "/g").c_str(), 0644);
  RunResult stored = Run({"store", "g"}, xdg);
  ::chmod(home().c_str(), 0700);
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_TRUE(Exists(home() + "/xdg/hvq/store")) << "the default store is made on first use";
}

TEST_F(HvqE2eTest, TraceLinesGoToStandardErrorOnlyWhenAsked) {
  WriteFile(home() + "/f", "f");
  RunResult quiet = Run({"store", "f"});
  EXPECT_EQ(quiet.err, "");
  RunResult traced = Run({"--trace", "500", "count"});
  EXPECT_EQ(traced.status, 0);
  // A trace line starts with its level in brackets. It goes to standard error, so the count on
  // standard output remains a bare number that a script can read.
  EXPECT_TRUE(Contains(traced.err, "[500] hv\tEnter HVStorage::GetCount")) << traced.err;
  EXPECT_EQ(traced.out, "1\n");
}

TEST_F(HvqE2eTest, StreamsFollowTheChosenStreamStore) {
  WriteFile(home() + "/f", "content");
  ASSERT_EQ(Sh("setfattr -n 'user.DosStream.info:$DATA' -v 0x" + Hex("stream data") + "00 " +
               Quote(home() + "/f") + " && echo ok"),
            "ok\n");
  std::vector<uint64_t> ids = Store({"f"});
  ASSERT_EQ(ids.size(), 1u);
  // Restored with the depot store, the stream is no extended attribute of the file.
  RunResult r = Run({"--streams", "depot", "restore", IdText(ids[0]), "--to", "g"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The pattern - makes getfattr list attributes of every namespace, not just user ones, so a
  // stream attribute under another prefix would show up as well.
  EXPECT_FALSE(
      Contains(Sh("getfattr --absolute-names -d -m - " + Quote(home() + "/g")), "DosStream"));
  // Stored again from the depot, it still has its stream.
  r = Run({"--streams", "depot", "store", "g"});
  ASSERT_EQ(r.status, 0) << r.err;
  // show runs without --streams here: the stream is now part of the stored object, so the choice
  // of stream store no longer matters for reading it.
  json o = json::parse(Run({"show", "--json", r.out.substr(0, 16)}).out);
  ASSERT_EQ(o["streams"].size(), 1u);
  EXPECT_EQ(o["streams"][0]["name"], "info");
  // "stream data" is 11 bytes. The 0 marker of the extended attribute was not carried along as
  // content on the way through the store and the depot.
  EXPECT_EQ(o["streams"][0]["size"], 11);
}

}  // namespace
}  // namespace hvq::testing
