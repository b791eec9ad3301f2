#include "cli/clamscan_report.h"

#include <gtest/gtest.h>

#include <set>

namespace hvq {
namespace {

// Reads a report against a set of the paths that are regular files.
ClamscanReport Read(const std::string& text, const std::set<std::string>& files) {
  return ParseClamscanReport(text, [&](const std::string& p) { return files.count(p) > 0; });
}

TEST(ClamscanReportTest, EachDetectionLineGivesOneFileAndItsName) {
  const std::set<std::string> files = {"/srv/share/evil.exe", "/srv/sp ace/-lead \xc3\xa9.exe",
                                       "/srv/a: b.exe", "/srv/fake: X FOUND", "/srv/new\nline.exe"};
  struct Case {
    std::string line;
    std::string path;  // empty: refused
    std::string name;
  } cases[] = {
      {"/srv/share/evil.exe: Win.Test.EICAR_HDB-1 FOUND", "/srv/share/evil.exe",
       "Win.Test.EICAR_HDB-1"},
      {"/srv/share/evil.exe: Win.Test.EICAR_HDB-1 FOUND\r", "/srv/share/evil.exe",
       "Win.Test.EICAR_HDB-1"},
      {"/srv/sp ace/-lead \xc3\xa9.exe: Hvq.Body.UNOFFICIAL FOUND",
       "/srv/sp ace/-lead \xc3\xa9.exe", "Hvq.Body.UNOFFICIAL"},
      // ": " and " FOUND" inside a path: the name is what follows the last ": ".
      {"/srv/a: b.exe: Hvq.Hash.UNOFFICIAL FOUND", "/srv/a: b.exe", "Hvq.Hash.UNOFFICIAL"},
      {"/srv/fake: X FOUND: Real.Name FOUND", "/srv/fake: X FOUND", "Real.Name"},
      // A path with a line break, whose start stands on the line before.
      {"/srv/new\nline.exe: N.UNOFFICIAL FOUND", "/srv/new\nline.exe", "N.UNOFFICIAL"},
      // Refused: no such file, no name, a name with a space or nothing before it.
      {"/srv/gone.exe: N FOUND", "", ""},
      {"/srv/share/evil.exe FOUND", "", ""},
      {"/srv/share/evil.exe:  FOUND", "", ""},
      {": N FOUND", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ClamscanReport r = Read(c.line + "\n", files);
    if (c.path.empty()) {
      EXPECT_TRUE(r.detections.empty());
      ASSERT_EQ(r.refused.size(), 1u);
      EXPECT_FALSE(r.refused[0].second.empty());
    } else {
      ASSERT_EQ(r.detections.size(), 1u);
      EXPECT_TRUE(r.refused.empty());
      EXPECT_EQ(r.detections[0].path, c.path);
      EXPECT_EQ(r.detections[0].name, c.name);
    }
  }
}

TEST(ClamscanReportTest, AFileNameWithALineBreakCannotNameAnotherFile) {
  // The file "/srv/share/\n/etc/passwd" is detected: its line reads as a detection of
  // /etc/passwd too, which exists. Two readings: refused, not guessed.
  ClamscanReport r =
      Read("/srv/share/\n/etc/passwd: Hvq.X FOUND\n", {"/etc/passwd", "/srv/share/\n/etc/passwd"});
  EXPECT_TRUE(r.detections.empty());
  ASSERT_EQ(r.refused.size(), 1u);
  EXPECT_EQ(r.refused[0].first, 2u);
  // With only the real file there, it is the one taken.
  r = Read("/srv/share/\n/etc/passwd: Hvq.X FOUND\n", {"/srv/share/\n/etc/passwd"});
  ASSERT_EQ(r.detections.size(), 1u);
  EXPECT_EQ(r.detections[0].path, "/srv/share/\n/etc/passwd");
}

TEST(ClamscanReportTest, AReportKeepsItsOrderAndStopsAtTheSummary) {
  const std::string text =
      "/s/one: A.B FOUND\n"
      "/s/ok: OK\n"
      "/s/locked: Access denied. ERROR\n"
      "garbage FOUND\n"
      "/s/two: C.D FOUND\n"
      "\n"
      "----------- SCAN SUMMARY -----------\n"
      "/s/three: E.F FOUND\n";
  ClamscanReport r = Read(text, {"/s/one", "/s/two", "/s/three"});
  ASSERT_EQ(r.detections.size(), 2u);
  EXPECT_EQ(r.detections[0].path, "/s/one");
  EXPECT_EQ(r.detections[1].path, "/s/two");
  EXPECT_EQ(r.detections[1].name, "C.D");
  ASSERT_EQ(r.refused.size(), 1u);
  EXPECT_EQ(r.refused[0].first, 4u);
}

}  // namespace
}  // namespace hvq
