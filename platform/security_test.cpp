// The security record: strict parsing, and application as far as the process may.
#include "platform/security.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "platform/test_util.h"

namespace hv::platform {
namespace {

// A POSIX access ACL in the kernel's form: user::rw-, user:1000:r--, group::r--,
// mask::r--, other::---.
std::string SampleAcl() {
  std::string acl;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) acl.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    acl.push_back(static_cast<char>(tag));
    acl.push_back(static_cast<char>(tag >> 8));
    acl.push_back(static_cast<char>(perm));
    acl.push_back(static_cast<char>(perm >> 8));
    u32(id);
  };
  u32(2);
  entry(0x01, 6, 0xFFFFFFFF);
  entry(0x02, 4, 1000);
  entry(0x04, 4, 0xFFFFFFFF);
  entry(0x10, 4, 0xFFFFFFFF);
  entry(0x20, 0, 0xFFFFFFFF);
  return acl;
}

TEST(SecurityRecordTest, RoundTripsAndRefusesBadBytes) {
  SecurityInfo info{1000, 100, 04755, SampleAcl()};
  std::string rec = EncodeSecurity(info);
  ASSERT_EQ(rec.size(), kSecurityHeaderSize + info.acl.size());
  EXPECT_EQ(rec.substr(0, 4), "HVSD");
  SecurityInfo back;
  ASSERT_EQ(DecodeSecurity(rec.data(), rec.size(), &back), ERROR_SUCCESS);
  EXPECT_EQ(back.uid, 1000u);
  EXPECT_EQ(back.gid, 100u);
  EXPECT_EQ(back.mode, 04755u);
  EXPECT_EQ(back.acl, info.acl);

  // Every shorter or longer record is refused (the ACL length must match exactly).
  // Each cut lives in a block of exactly its size, so a read past it is caught by ASan.
  for (size_t n = 0; n < rec.size(); ++n) {
    std::unique_ptr<char[]> cut(new char[n + (n == 0)]);
    std::memcpy(cut.get(), rec.data(), n);
    EXPECT_EQ(DecodeSecurity(cut.get(), n, &back), ERROR_INVALID_PARAMETER) << n;
  }
  std::string longer = rec + "x";
  EXPECT_EQ(DecodeSecurity(longer.data(), longer.size(), &back), ERROR_INVALID_PARAMETER);
  // One bad field at a time.
  struct Case {
    size_t offset;
    char value;
  } cases[] = {
      {0, 'X'}, {4, 2}, {6, 1}, {18, 1} /* mode bit above 07777 */, {24, 3} /* ACL version */};
  for (const Case& c : cases) {
    std::string bad = rec;
    bad[c.offset] = c.value;
    EXPECT_EQ(DecodeSecurity(bad.data(), bad.size(), &back), ERROR_INVALID_PARAMETER) << c.offset;
  }
  // An ACL whose length is not a whole number of entries.
  SecurityInfo odd{0, 0, 0644, SampleAcl() + "abc"};
  std::string o = EncodeSecurity(odd);
  EXPECT_EQ(DecodeSecurity(o.data(), o.size(), &back), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(DecodeSecurity(nullptr, 24, &back), ERROR_INVALID_PARAMETER);
}

class SecurityFileTest : public test::TempDirTest {};

TEST_F(SecurityFileTest, ReadsOwnerModeAndAcl) {
  WriteFile(Path("f"), "x");
  chmod(Path("f").c_str(), 0640);
  int fd = open(Path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string acl = SampleAcl();
  bool has_acl = fsetxattr(fd, "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  std::string rec;
  ASSERT_EQ(ReadSecurity(fd, &rec), ERROR_SUCCESS);
  SecurityInfo info;
  ASSERT_EQ(DecodeSecurity(rec.data(), rec.size(), &info), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(info.uid, st.st_uid);
  EXPECT_EQ(info.gid, st.st_gid);
  EXPECT_EQ(info.mode, st.st_mode & 07777);
  if (has_acl) {
    EXPECT_EQ(info.acl, acl);
  } else {
    EXPECT_TRUE(info.acl.empty());
  }
  close(fd);
}

TEST_F(SecurityFileTest, OwnerAndSetIdBitsOnlyWithPrivilege) {
  WriteFile(Path("f"), "x");
  chmod(Path("f").c_str(), 0666);
  chmod(dir_.c_str(), 0777);
  SecurityInfo want{4242, 4343, 06750, std::string()};
  std::string rec = EncodeSecurity(want);
  if (geteuid() == 0) {
    int fd = open(Path("f").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    SecurityApplied applied;
    ASSERT_EQ(ApplySecurity(fd, rec.data(), rec.size(), &applied), ERROR_SUCCESS);
    EXPECT_TRUE(applied.owner);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4343u);
    EXPECT_EQ(st.st_mode & 07777, 06750u);
    close(fd);
  }
  // Unprivileged (a child that dropped root, or the test itself when not root): the owner
  // cannot be given away, so the set-id bits are cleared and the rest applied.
  WriteFile(Path("g"), "x");
  chown(Path("g").c_str(), 65534, 65534);
  std::string g = Path("g");
  auto unprivileged = [&]() -> int {
    int fd = open(g.c_str(), O_RDWR);
    if (fd < 0) return 10;
    SecurityApplied applied;
    if (ApplySecurity(fd, rec.data(), rec.size(), &applied) != ERROR_SUCCESS) return 11;
    if (applied.owner || applied.group) return 12;
    struct stat st;
    if (fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0750 || st.st_uid == 4242) return 13;
    return 0;
  };
  int code = geteuid() == 0 ? test::RunAsNobody(unprivileged) : unprivileged();
  if (code == 125 || code == -1) GTEST_SKIP() << "cannot drop to uid 65534 here";
  EXPECT_EQ(code, 0);
}

TEST_F(SecurityFileTest, BadRecordChangesNothing) {
  WriteFile(Path("f"), "x");
  chmod(Path("f").c_str(), 0600);
  int fd = open(Path("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::string rec = EncodeSecurity(SecurityInfo{0, 0, 0777, std::string()});
  rec[6] = 1;  // an unknown flag
  EXPECT_EQ(ApplySecurity(fd, rec.data(), rec.size()), ERROR_INVALID_PARAMETER);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  close(fd);
}

}  // namespace
}  // namespace hv::platform
