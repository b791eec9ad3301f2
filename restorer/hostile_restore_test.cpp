// Restores that meet hostile targets and hostile containers: symbolic links where the file is
// to go (there before the restore, planted between the check and the open, or swapped in
// while a replacing restore runs), a hard link to a file outside, stream names that are no
// stream names, a security descriptor asking for a set-user-id root file, and replacing
// restores that fail at every call they make. A sentinel folder tree beside the target is hashed
// before and after each case (every entry's kind, mode, bytes, link text and extended attributes):
// nothing outside the target may change.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "container/value_names.h"
#include "platform/security.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "restorer/testing/files.h"
#include "restorer/testing/restorer_test.h"

namespace hv {
namespace {

using hv::testing::Bytes;
using hv::testing::BytesOf;
using hv::testing::FileFacts;
using hv::testing::U16;
using hv::testing::Utf16Value;

// Everything about a tree that a restore could change, one text per entry, without
// following links.
std::map<std::string, std::string> HashTree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::vector<std::string> paths{root};
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    paths.push_back(e.path().string());
  for (const std::string& p : paths) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      out[p] = "<gone>";
      continue;
    }
    std::string facts =
        "mode " + std::to_string(st.st_mode) + " uid " + std::to_string(st.st_uid) + "\n";
    if (S_ISREG(st.st_mode)) {
      std::string data(static_cast<size_t>(st.st_size), '\0');
      int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
      ssize_t n = fd >= 0 ? ::pread(fd, data.data(), data.size(), 0) : -1;
      if (fd >= 0) ::close(fd);
      facts += "data " +
               (n < 0 ? std::string("<unreadable>") : data.substr(0, static_cast<size_t>(n))) +
               "\n";
    } else if (S_ISLNK(st.st_mode)) {
      char link[4096];
      ssize_t n = ::readlink(p.c_str(), link, sizeof(link));
      facts += "link " + std::string(link, n < 0 ? 0 : static_cast<size_t>(n)) + "\n";
    }
    std::string names(65536, '\0');
    ssize_t n = ::llistxattr(p.c_str(), names.data(), names.size());
    for (size_t at = 0; n > 0 && at < static_cast<size_t>(n);) {
      std::string name = names.c_str() + at;
      at += name.size() + 1;
      std::string value(65536, '\0');
      ssize_t m = ::lgetxattr(p.c_str(), name.c_str(), value.data(), value.size());
      facts += "xattr " + name + "=" + value.substr(0, m < 0 ? 0 : static_cast<size_t>(m)) + "\n";
    }
    out[p] = facts;
  }
  return out;
}

class HostileRestoreTest : public hv::testing::RestorerTest {
 protected:
  void SetUp() override {
    hv::testing::RestorerTest::SetUp();
    sentinel_ = tmp() + "/sentinel";
    out_ = tmp() + "/out";
    ASSERT_EQ(::mkdir(sentinel_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((sentinel_ + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
    ASSERT_TRUE(hv::testing::WriteFile(sentinel_ + "/secret", BytesOf("do not touch")));
    ASSERT_TRUE(hv::testing::WriteFile(sentinel_ + "/folder/inner", BytesOf("inner")));
    ASSERT_TRUE(
        hv::testing::WriteStream(sentinel_ + "/secret", "mine", BytesOf("sentinel stream")));
    ASSERT_EQ(::chmod((sentinel_ + "/secret").c_str(), 0600), 0);
    before_ = HashTree(sentinel_);
  }
  void TearDown() override {
    hv::platform::ResetSyscalls();
    hv::testing::RestorerTest::TearDown();
  }

  // Writes a container by hand: content and the named values given, in order.
  std::string MakeContainer(const std::string& name, const Bytes& content,
                            const std::vector<std::pair<std::string, Bytes>>& props) {
    const std::string path = tmp() + "/" + name;
    hOBJECT container = hv::testing::NewContainer(root(), path);
    EXPECT_NE(container, nullptr);
    if (container == nullptr) return path;
    for (const auto& p : props)
      EXPECT_EQ(hv::testing::SetNamed(container, p.first, p.second), errOK) << p.first;
    EXPECT_EQ(IoSeekWrite(container, nullptr, 0, content.data(), tDWORD(content.size())), errOK);
    EXPECT_EQ(IoFlush(container), errOK);
    ObjClose(container);
    ::chmod(path.c_str(), 0644);
    return path;
  }

  // Restores the container at container_path to target (null: the stored name); arm, when
  // given, runs once the container is open, just before the restore.
  tERROR Restore(const std::string& container_path, const std::string* target, tDWORD replace,
                 const std::function<void()>& arm = nullptr) {
    hOBJECT container = hv::testing::OpenContainer(root(), container_path);
    EXPECT_NE(container, nullptr);
    if (container == nullptr) return ERR_UNEXPECTED;
    std::u16string name = target != nullptr ? U16(*target) : std::u16string();
    if (arm) arm();
    tERROR result = RestoreObject(container, target != nullptr ? &name : nullptr, replace);
    ObjClose(container);
    return result;
  }

  void ExpectSentinelUntouched() { EXPECT_EQ(HashTree(sentinel_), before_); }

  std::string sentinel_, out_;
  std::map<std::string, std::string> before_;
};

bool IsLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The path the open hook plants a link at, and where the link leads. The link appears when
// the restore opens its new file (built under a temporary name beside the target), so after
// every look the restore took at the target's name.
std::string g_plant_at, g_plant_to;

int OpenPlantingALink(const char* path, int flags, mode_t mode) {
  if (!g_plant_at.empty() && std::string(path).find("/.hvcopy-") != std::string::npos) {
    EXPECT_EQ(::symlink(g_plant_to.c_str(), g_plant_at.c_str()), 0);
    g_plant_at.clear();
  }
  return ::open(path, flags, mode);
}

TEST_F(HostileRestoreTest, ALinkWhereTheFileIsToGoIsNeverFollowed) {
  struct Case {
    const char* name;
    const char* leads_to;  // in the sentinel tree
    bool stored_name;      // the link is the container's stored full name, not a given target
    bool planted;          // the link appears between the check and the open
    tDWORD replace;
  };
  const Case kCases[] = {
      {"given target links to a file", "secret", false, false, 0},
      {"given target links to a file, replacing", "secret", false, false, 1},
      {"given target links to a folder", "folder", false, false, 0},
      {"given target links to a folder, replacing", "folder", false, false, 1},
      {"stored name links to a file, replacing", "secret", true, false, 1},
      {"stored name links to a folder", "folder", true, false, 0},
      {"link planted at the open", "secret", false, true, 0},
      {"link planted at the open, replacing", "secret", false, true, 1},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string target = out_ + "/target" + std::to_string(n);
    const std::string leads_to = sentinel_ + "/" + c.leads_to;
    std::vector<std::pair<std::string, Bytes>> props;
    if (c.stored_name) props.push_back({cNP_HV_FULLNAME, Utf16Value(U16(target))});
    props.push_back({"cNP_HV_SAVED_STREAM0", BytesOf("evil stream")});
    props.push_back({"cNP_HV_SAVED_STREAM0n", Utf16Value(u"mine")});
    const std::string cpath =
        MakeContainer("c" + std::to_string(n++) + ".zrq", BytesOf("evil content"), props);
    if (c.planted) {
      g_plant_at = target;
      g_plant_to = leads_to;
      hv::platform::syscalls().open = OpenPlantingALink;
    } else {
      ASSERT_EQ(::symlink(leads_to.c_str(), target.c_str()), 0);
    }
    tERROR result = Restore(cpath, c.stored_name ? nullptr : &target, c.replace);
    hv::platform::ResetSyscalls();
    EXPECT_TRUE(g_plant_at.empty()) << "the open hook was not reached";
    g_plant_at.clear();
    if (c.planted && c.replace != 0) {
      // A replacing restore takes the name whatever is there: the link itself is replaced.
      EXPECT_EQ(result, errOK);
      EXPECT_FALSE(IsLink(target));
    } else {
      EXPECT_TRUE(HV_FAILED(result)) << result;
      EXPECT_TRUE(IsLink(target)) << "the link itself stays";
    }
    ExpectSentinelUntouched();
  }
}

TEST_F(HostileRestoreTest, ATargetSwappedForALinkDuringAReplacingRestoreIsReplacedNotFollowed) {
  // The file to be replaced becomes a link to the sentinel while the content is copied. The
  // new file takes the link's place; what the link led to stays as it was.
  const std::string cpath = MakeContainer("swap.zrq", hv::testing::Pattern(40000, 3), {});
  const std::string target = out_ + "/swapped";
  ASSERT_TRUE(hv::testing::WriteFile(target, BytesOf("old")));
  hOBJECT container = hv::testing::OpenContainer(root(), cpath);
  ASSERT_NE(container, nullptr);
  int ticks = 0;
  kernel().Subscribe(msgcls_PROCESSING, container, [&](const hv::kernel::Message&) {
    if (++ticks == 1) {
      EXPECT_EQ(::unlink(target.c_str()), 0);
      EXPECT_EQ(::symlink((sentinel_ + "/secret").c_str(), target.c_str()), 0);
    }
    return errOK;
  });
  std::u16string name = U16(target);
  EXPECT_EQ(RestoreObject(container, &name, 1), errOK);
  ObjClose(container);
  EXPECT_GT(ticks, 0);
  EXPECT_FALSE(IsLink(target));
  FileFacts facts;
  ASSERT_TRUE(hv::testing::ReadFacts(target, &facts));
  EXPECT_EQ(facts.content, hv::testing::Pattern(40000, 3));
  ExpectSentinelUntouched();
}

TEST_F(HostileRestoreTest, AHardLinkToAFileOutsideIsReplacedNotWrittenThrough) {
  // The target is a second name of a file in the sentinel tree: replacing it gives the name
  // a new file; the other name keeps its bytes, streams and mode.
  const std::string cpath = MakeContainer("hard.zrq", BytesOf("new content"),
                                          {{"cNP_HV_SAVED_STREAM0", BytesOf("evil stream")},
                                           {"cNP_HV_SAVED_STREAM0n", Utf16Value(u"mine")}});
  const std::string target = out_ + "/hard";
  ASSERT_EQ(::link((sentinel_ + "/secret").c_str(), target.c_str()), 0);
  EXPECT_EQ(Restore(cpath, &target, 0), ERR_ALREADY_EXISTS);
  ExpectSentinelUntouched();
  EXPECT_EQ(Restore(cpath, &target, 1), errOK);
  FileFacts facts;
  ASSERT_TRUE(hv::testing::ReadFacts(target, &facts));
  EXPECT_EQ(facts.content, BytesOf("new content"));
  EXPECT_EQ(facts.streams, (std::map<std::string, Bytes>{{"mine", BytesOf("evil stream")}}));
  ExpectSentinelUntouched();
}

TEST_F(HostileRestoreTest, StreamNamesThatAreNoStreamNamesWriteNothingOutside) {
  // A stream in the sentinel's place: what a name with '/' or ".." would reach.
  const std::u16string kBad[] = {
      u"../sentinel/secret",
      u"/" + U16(sentinel_) + u"/secret",
      u"..",
      u"x/y",
      std::u16string(u"mi\0ne", 5),
      std::u16string(256, u'a'),
      std::u16string(300, u'\xE9'),
  };
  int n = 0;
  for (const std::u16string& bad : kBad) {
    SCOPED_TRACE(n);
    const std::string target = out_ + "/named" + std::to_string(n);
    // A NUL inside the name is written as it stands (Utf16Value stops at nothing).
    Bytes name_value;
    for (char16_t u : bad) {
      name_value.push_back(tBYTE(u));
      name_value.push_back(tBYTE(u >> 8));
    }
    name_value.push_back(0);
    name_value.push_back(0);
    const std::string cpath = MakeContainer(
        "s" + std::to_string(n++) + ".zrq", BytesOf("body"),
        {{"cNP_HV_SAVED_STREAM0", BytesOf("evil")}, {"cNP_HV_SAVED_STREAM0n", name_value}});
    EXPECT_EQ(Restore(cpath, &target, 0), errOK);
    FileFacts facts;
    ASSERT_TRUE(hv::testing::ReadFacts(target, &facts));
    EXPECT_EQ(facts.content, BytesOf("body"));
    if (bad.size() == 5) {
      // Read up to its NUL, the name is "mi": a stream of the restored file, nothing else.
      for (const auto& s : facts.streams) EXPECT_EQ(s.first, "mi");
    } else {
      EXPECT_TRUE(facts.streams.empty());
    }
    ExpectSentinelUntouched();
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out_))
      names.insert(e.path().filename().string());
    for (const std::string& name : names) {
      EXPECT_TRUE(name.rfind("named", 0) == 0 || name.rfind(".named", 0) == 0) << name;
    }
  }
}

TEST_F(HostileRestoreTest, NoSetUserIdRootFileForAUserWhoCannotSetTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs privilege";
  hv::platform::SecurityInfo info;
  info.uid = 0;
  info.gid = 0;
  info.mode = 06755;
  const std::string record = hv::platform::EncodeSecurity(info);
  const std::string cpath = MakeContainer("suid.zrq", BytesOf("#!/bin/sh\nid\n"),
                                          {{cNP_HV_FILE_SECURITY, BytesOf(record)}});
  ASSERT_EQ(::chmod(tmp().c_str(), 0755), 0);
  const std::string target = out_ + "/suid";
  hOBJECT container = hv::testing::OpenContainer(root(), cpath);
  ASSERT_NE(container, nullptr);
  std::u16string name = U16(target);
  int code = hv::platform::test::RunAsNobody([&] {
    tERROR result = RestoreObject(container, &name, 0);
    return result == errOK ? 0 : 1;
  });
  ObjClose(container);
  ASSERT_NE(code, -1);
  ASSERT_NE(code, 125) << "could not drop to the unprivileged user";
  EXPECT_EQ(code, 0) << "the restore applies what it may and succeeds";
  struct stat st;
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << std::oct << st.st_mode;
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ExpectSentinelUntouched();

  // With the privilege to set the owner, the same record is applied whole.
  const std::string privileged = out_ + "/suid-root";
  EXPECT_EQ(Restore(cpath, &privileged, 0), errOK);
  ASSERT_EQ(::lstat(privileged.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 06755u);
}

// A replacing restore with the k-th call of a system call failing, for every k the restore
// reaches: one that fails leaves the old file byte for byte, with its streams, attributes,
// times and security; one that succeeds leaves the new file whole. Never a mix, never a
// temporary file left behind.
TEST_F(HostileRestoreTest, AFailedReplacingRestoreKeepsTheOldFile) {
  const Bytes content = hv::testing::Pattern(100000, 7);
  const std::string cpath = MakeContainer("r.zrq", content,
                                          {{cNP_HV_FILE_ATTRIBUTES, {0x20, 0, 0, 0}},
                                           {"cNP_HV_SAVED_STREAM0", BytesOf("new stream")},
                                           {"cNP_HV_SAVED_STREAM0n", Utf16Value(u"fresh")}});
  int case_number = 0;
  // A file that is there before the restore.
  auto make_old = [&](FileFacts* old) -> std::string {
    const std::string target = out_ + "/present" + std::to_string(case_number++);
    EXPECT_TRUE(hv::testing::WriteFile(target, BytesOf("precious old content")));
    EXPECT_TRUE(hv::testing::WriteStream(target, "mine", BytesOf("my stream")));
    EXPECT_TRUE(hv::testing::SetFileMeta(target, FILE_ATTR_HIDDEN, 0, 0, 0));
    EXPECT_TRUE(hv::testing::ReadFacts(target, old));
    return target;
  };
  auto no_temporaries = [&] {
    for (const auto& e : std::filesystem::directory_iterator(out_)) {
      EXPECT_EQ(e.path().filename().string().find("hvcopy-"), std::string::npos) << e.path();
    }
  };
  int points = 0, failed_runs = 0, success_without_replacement = 0;
  for (const char* op : {"sys:open", "sys:pwrite", "sys:fdatasync", "sys:fsync", "sys:rename"}) {
    SCOPED_TRACE(op);
    FileFacts old, now;
    std::string target = make_old(&old);
    ASSERT_EQ(Restore(cpath, &target, 1, [&] { kernel().ClearFaults(); }), errOK);
    const uint64_t calls = kernel().CallCount(op);
    ASSERT_TRUE(hv::testing::ReadFacts(target, &now));
    ASSERT_EQ(now.content, content);
    EXPECT_EQ(now.streams, (std::map<std::string, Bytes>{{"fresh", BytesOf("new stream")}}));
    EXPECT_EQ(now.attributes, FILE_ATTR_ARCHIVE);
    EXPECT_GT(calls, 0u) << "the restore never reaches this call";
    for (uint64_t k = 1; k <= calls; ++k) {
      SCOPED_TRACE("call " + std::to_string(k));
      ++points;
      target = make_old(&old);
      tERROR result = Restore(cpath, &target, 1, [&] { kernel().InjectFault(op, k, EIO); });
      kernel().ClearFaults();
      ASSERT_TRUE(hv::testing::ReadFacts(target, &now));
      bool kept = now.content == old.content && now.streams == old.streams &&
                  now.attributes == old.attributes && now.last_write == old.last_write &&
                  now.security == old.security;
      if (HV_FAILED(result)) {
        ++failed_runs;
        EXPECT_TRUE(kept) << "a failed replacing restore lost the old file";
      } else if (kept) {
        ++success_without_replacement;
        ADD_FAILURE() << "the restore reported success but the old file is still in place";
      } else {
        EXPECT_EQ(now.content, content);
        EXPECT_EQ(now.attributes, FILE_ATTR_ARCHIVE);
      }
      no_temporaries();
      ExpectSentinelUntouched();
    }
  }
  std::printf(
      "replacing restore: %d fault points, %d failed runs (old file kept in all), %d reported "
      "success while the close kept the old file\n",
      points, failed_runs, success_without_replacement);
  EXPECT_GT(failed_runs, 0);
  EXPECT_EQ(success_without_replacement, 0);
}

}  // namespace
}  // namespace hv
