/*
 * Checks the selection rules on objects built in memory, with no store behind them. Most tests run
 * a table of cases through one function: globs through GlobMatches in both modes, and option texts
 * through MakeFilter and, where they parse, Filter::Matches. A fixed "now" keeps ages such as 7d
 * independent of the clock. The remaining tests cover Explicit, the splitting of lists and the
 * choice of the newest object.
 */
#include "cli/selection.h"

#include <gtest/gtest.h>

#include "platform/filetime.h"

namespace hvq {
namespace {

TEST(SelectionTest, GlobsOnPathsKeepStarsInsideOneFolder) {
  struct Case {
    const char* glob;
    const char* text;
    bool path_match;   // with path names
    bool plain_match;  // without
  } cases[] = {
      {"/srv/share/report.docx", "/srv/share/report.docx", true, true},
      {"/srv/*.docx", "/srv/share/report.docx", false, true},
      {"/srv/*/*.docx", "/srv/share/report.docx", true, true},
      {"/srv/**/*.docx", "/srv/share/report.docx", true, true},
      {"/srv/**/*.docx", "/srv/report.docx", true, false},  // "**/" may be no folder
      {"/srv/**", "/srv/a/b/c", true, true},
      {"**/report.docx", "/srv/share/report.docx", true, true},
      {"*.docx", "/srv/share/report.docx", false, true},
      {"/srv/share/report.doc?", "/srv/share/report.docx", true, true},
      {"/srv?share/report.docx", "/srv/share/report.docx", false, true},
      {"/srv/share/[rq]eport.docx", "/srv/share/report.docx", true, true},
      {"/srv/share/[!r]eport.docx", "/srv/share/report.docx", false, false},
      {"/srv/share/[a-z]eport.docx", "/srv/share/report.docx", true, true},
      {"/srv/share/report.docx", "/srv/share/report.docx.bak", false, false},
      {"/srv/share/\\*", "/srv/share/*", true, true},
      {"/srv/share/\\*", "/srv/share/x", false, false},
      {"[", "[", true, true},  // an unclosed set is a character
      {"", "", true, true},
      {"*", "", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatches(c.glob, c.text, true), c.path_match) << c.glob << " ~ " << c.text;
    EXPECT_EQ(GlobMatches(c.glob, c.text, false), c.plain_match) << c.glob << " ~ " << c.text;
  }
}

// Builds an object with just the fields the filters and Newest read. A null reason leaves info
// unset, which differs from an empty reason: no --reason glob can match it, not even "*".
StoredObject Object(uint64_t id, const std::string& name, uint64_t size, int64_t stored_unix,
                    const char* reason) {
  StoredObject o;
  o.id = id;
  o.name = name;
  o.size = size;
  // FILETIME counts 100-nanosecond steps, hence 10,000,000 for each second; 300 seconds add
  // 3,000,000,000 to the epoch's value.
  o.stored = hv::platform::kUnixEpochFiletime + static_cast<uint64_t>(stored_unix) * 10000000;
  if (reason != nullptr) {
    o.info.emplace();
    o.info->reason = reason;
  }
  return o;
}

TEST(SelectionTest, FiltersCombineOnReasonPathTimeAndSize) {
  const int64_t now = 1798156800;  // 2026-12-25T00:00:00Z
  const int64_t day = 86400;
  // Stored on 15 November, 15 December, 23 December and at 23:00 on 24 December (UTC). The sizes
  // 100 and 2048 are also used as limits below, to show that an equal size passes neither --larger
  // nor --smaller.
  const std::vector<StoredObject> objects = {
      Object(1, "/srv/share/a.exe", 100, now - 40 * day, "Win.Trojan.Agent"),
      Object(2, "/srv/share/docs/report.docx", 5000, now - 10 * day, "Doc.Macro.Downloader"),
      Object(3, "/home/ann/b.exe", 2048, now - 2 * day, "Win.Trojan.Agent"),
      Object(4, "/home/ann/notes.txt", 0, now - 3600, nullptr),
  };
  // The expected identifiers stand in the order of objects, since the results are compared as
  // vectors.
  struct Case {
    SelectionArgs args;
    std::vector<uint64_t> expected;
  };
  // Starts from empty arguments and lets the lambda set the options of one case, so the others
  // stay not given.
  auto with = [](auto set) {
    SelectionArgs a;
    set(a);
    return a;
  };
  const Case cases[] = {
      {with([](SelectionArgs& a) { a.reason = "Win.*"; }), {1, 3}},
      {with([](SelectionArgs& a) { a.reason = "*"; }), {1, 2, 3}},  // no reason: never
      {with([](SelectionArgs& a) { a.path = "/srv/**"; }), {1, 2}},
      {with([](SelectionArgs& a) { a.path = "/srv/share/*"; }), {1}},
      {with([](SelectionArgs& a) { a.path = "/srv/*"; }), {}},
      {with([](SelectionArgs& a) { a.path = "**/*.exe"; }), {1, 3}},
      {with([](SelectionArgs& a) { a.since = "7d"; }), {3, 4}},
      {with([](SelectionArgs& a) { a.before = "7d"; }), {1, 2}},
      {with([](SelectionArgs& a) { a.since = "2026-12-01"; }), {2, 3, 4}},
      {with([](SelectionArgs& a) { a.before = "2026-11-16"; }), {1}},
      // Object 1 was stored at this very second: --since takes it, --before does not.
      {with([](SelectionArgs& a) { a.before = "2026-11-15T00:00:00Z"; }), {}},
      {with([](SelectionArgs& a) { a.since = "2026-11-15T00:00:00Z"; }), {1, 2, 3, 4}},
      {with([](SelectionArgs& a) { a.larger = "1K"; }), {2, 3}},
      {with([](SelectionArgs& a) { a.larger = "2K"; }), {2}},  // larger is strictly more
      {with([](SelectionArgs& a) { a.smaller = "100"; }), {4}},
      {with([](SelectionArgs& a) {
         // The reason leaves objects 1 and 3, and the age limit then drops 1, which is 40 days
         // old.
         a.reason = "Win.*";
         a.since = "30d";
       }),
       {3}},
      {with([](SelectionArgs& a) {
         // The path leaves objects 1 and 2, and the size drops 1 with its 100 bytes. Object 2 is
         // ten days old and so also passes --before.
         a.path = "/srv/**";
         a.larger = "1K";
         a.before = "1d";
       }),
       {2}},
      {with([](SelectionArgs& a) {
         // Each filter matches something alone, but no object passes both: the "Doc." reason
         // belongs to object 2, under /srv.
         a.path = "/home/**";
         a.reason = "Doc.*";
       }),
       {}},
      {SelectionArgs(), {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    // A fresh Filter for each case, and ASSERT so that a text that fails to parse stops the test
    // before a half-filled filter is used.
    Filter f;
    std::string error;
    ASSERT_TRUE(MakeFilter(c.args, now, &f, &error)) << error;
    std::vector<uint64_t> got;
    for (const StoredObject& o : objects)
      if (f.Matches(o)) got.push_back(o.id);
    EXPECT_EQ(got, c.expected) << c.args.reason << "|" << c.args.path << "|" << c.args.since << "|"
                               << c.args.before << "|" << c.args.larger << "|" << c.args.smaller;
  }
}

// Each case sets a single bad value, so the option named in the message can only be the one at
// fault.
TEST(SelectionTest, MalformedValuesAreRefusedNamingTheOption) {
  struct Case {
    SelectionArgs args;
    const char* message_start;
  } cases[] = {
      {[] {
         SelectionArgs a;
         a.since = "yesterday";
         return a;
       }(),
       "--since: not a time"},
      {[] {
         SelectionArgs a;
         a.before = "30x";
         return a;
       }(),
       "--before: not a time"},
      {[] {
         SelectionArgs a;
         a.larger = "ten";
         return a;
       }(),
       "--larger: not a size"},
      {[] {
         SelectionArgs a;
         // A negative size must be refused, not wrapped round to a huge unsigned limit that nearly
         // everything would pass.
         a.smaller = "-1";
         return a;
       }(),
       "--smaller: not a size"},
  };
  for (const Case& c : cases) {
    Filter f;
    std::string error;
    EXPECT_FALSE(MakeFilter(c.args, 0, &f, &error));
    // rfind from position 0 can only match at the start, so this tests the beginning of the
    // message and leaves its remaining words free.
    EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << error;
  }
}

TEST(SelectionTest, ExplicitNeedsIdentifiersAFilterOrAll) {
  SelectionArgs a;
  EXPECT_FALSE(Explicit(a));
  a.null = true;  // how to read a list is no selection
  EXPECT_FALSE(Explicit(a));
  // The unary plus turns each lambda into a plain function pointer; without it the elements would
  // have different types and could not form one list.
  for (auto set :
       {+[](SelectionArgs& s) { s.all = true; }, +[](SelectionArgs& s) { s.ids = {"ab"}; },
        +[](SelectionArgs& s) { s.ids_from = "-"; }, +[](SelectionArgs& s) { s.smaller = "1"; }}) {
    SelectionArgs b;
    set(b);
    EXPECT_TRUE(Explicit(b));
  }
}

TEST(SelectionTest, ListsSplitOnNewlinesOrNuls) {
  // Covers a carriage return before the newline, an empty line and a last line with no newline;
  // the space inside "b c" does not split it.
  EXPECT_EQ(SplitList("a\nb c\r\n\nd", false), (std::vector<std::string>{"a", "b c", "d"}));
  // The length is given because the text holds NULs, at which a plain C string would end. In this
  // mode the newline is part of the first name.
  EXPECT_EQ(SplitList(std::string("a\nb\0c\0", 6), true), (std::vector<std::string>{"a\nb", "c"}));
  EXPECT_EQ(SplitList(std::string("x\0\0y", 4), true), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(SplitList("", false), std::vector<std::string>{});
}

TEST(SelectionTest, NewestIsTheLatestStoreThenTheHighestIdentifier) {
  StoredObject a = Object(5, "/f", 1, 100, nullptr);
  StoredObject b = Object(2, "/f", 1, 300, nullptr);
  StoredObject c = Object(9, "/f", 1, 300, nullptr);
  StoredObject d = Object(7, "/f", 1, 200, nullptr);
  // The object at index 1 has the lowest identifier but the latest time, so time decides first.
  EXPECT_EQ(Newest({&a, &b, &d}), 1u);
  // Two objects share the time 300, and the one with identifier 9, at index 2, wins over the one
  // with 2.
  EXPECT_EQ(Newest({&a, &b, &c, &d}), 2u);
  EXPECT_EQ(Newest({&a}), 0u);
}

}  // namespace
}  // namespace hvq
