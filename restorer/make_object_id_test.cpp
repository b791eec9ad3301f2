// MakeObjectID: the identifier against an MD5 computed here over the documented byte
// sequence, what enters it and what does not, and its failures.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "platform/testing.h"
#include "restorer/testing/restorer_test.h"

namespace hv {
namespace {

using hv::testing::MemoryIo;
using hv::testing::NewMemoryIo;
using hv::testing::NewPlainObject;
using hv::testing::SetText;

// Byte i is seed + 13 * i + i / 509, cut to 8 bits. The 13 * i part alone repeats after 256 bytes,
// so 4096-byte pages would all look the same; the division breaks that. With seed 3, byte 0 is 3
// and byte 4096 is 11, so hashing the wrong page changes the digest.
std::vector<tBYTE> Pattern(size_t size, tBYTE seed = 3) {
  std::vector<tBYTE> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<tBYTE>(seed + i * 13 + i / 509);
  return bytes;
}

// Writes the low byte of a unit first and adds neither a terminator nor a length, so an empty text
// adds nothing to the sequence.
void AppendUtf16(std::vector<tBYTE>* out, const std::u16string& text) {
  for (char16_t unit : text) {
    out->push_back(static_cast<tBYTE>(unit & 0xFF));
    out->push_back(static_cast<tBYTE>(unit >> 8));
  }
}

// The identifier of the byte sequence, folded from OpenSSL's MD5 of it.
tQWORD ExpectedId(const std::vector<tBYTE>& hashed) {
  // EVP_Digest may write up to EVP_MAX_MD_SIZE bytes for a digest; the length check below confirms
  // that the 16 bytes folded here are the whole of it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(hashed.data(), hashed.size(), digest, &length, EVP_md5(), nullptr), 1);
  EXPECT_EQ(length, 16u);
  tQWORD low = 0, high = 0;
  // Going from index 7 down to 0 leaves digest[0] and digest[8] as the lowest bytes, which reads
  // both halves as little-endian whatever the byte order of the machine.
  for (int i = 7; i >= 0; --i) {
    low = (low << 8) | digest[i];
    high = (high << 8) | digest[8 + i];
  }
  return low ^ high;
}

// What an IO of this name, virtual name, size and content hashes when every read delivers
// `per_read` bytes (0: whole pages): the names, 8 size bytes, then the reads up to 4096.
std::vector<tBYTE> HashedBytes(const std::u16string& name, const std::u16string& virtual_name,
                               const std::vector<tBYTE>* content, size_t size,
                               size_t per_read = 0) {
  std::vector<tBYTE> bytes;
  AppendUtf16(&bytes, name);
  AppendUtf16(&bytes, virtual_name);
  // Null content stands for an object that is not an IO: its sequence ends after the names,
  // without the size. An empty vector is different, as it still adds the 8 size bytes.
  if (content == nullptr) return bytes;
  for (int i = 0; i < 8; ++i)
    bytes.push_back(static_cast<tBYTE>(static_cast<tQWORD>(size) >> (8 * i)));
  size_t total = 0;
  const size_t step = per_read == 0 ? 4096 : per_read;
  // The limit is tested before a read and does not shorten it, so the last read may pass 4096.
  // With 2000 bytes per read the total goes 2000, 4000, 6000, and 6000 bytes are hashed.
  while (total < 4096 && total < content->size()) {
    size_t n = std::min(step, content->size() - total);
    bytes.insert(bytes.end(), content->begin() + total, content->begin() + total + n);
    total += n;
    if (n < step) break;
  }
  return bytes;
}

// Fixture helpers for building named objects and taking their identifiers. The objects they return
// belong to the test, which closes them with ObjClose.
class MakeObjectIDTest : public hv::testing::RestorerTest {
 protected:
  // Uses EXPECT because the ASSERT macros need a function returning void. The result can therefore
  // be null after a recorded failure.
  hOBJECT NamedIo(const std::u16string& name, const std::vector<tBYTE>& content) {
    hOBJECT io = NewMemoryIo(root(), content);
    EXPECT_NE(io, nullptr);
    if (io != nullptr) {
      EXPECT_EQ(SetText(io, PROP_FULL_NAME, name), errOK);
    }
    return io;
  }

  // The text must be set under the same property that MakeObjectID looks up, otherwise the virtual
  // name would not reach the hash.
  tPROPID VirtualNameProp() {
    tPROPID id = 0;
    EXPECT_EQ(
        Root(root())->RegisterCustomProperty(root(), &id, "npENGINE_VIRTUAL_OBJECT_NAME", 0x900000),
        errOK);
    return id;
  }

  // Returns 0 after recording a failure when no identifier could be made, so a test comparing two
  // results still reports the failed call.
  tQWORD IdOf(hOBJECT object) {
    tQWORD id = 0;
    EXPECT_EQ(MakeObjectID(object, &id), errOK);
    return id;
  }
};

TEST_F(MakeObjectIDTest, TheIdentifierFoldsTheMD5OfNamesSizeAndFirstPage) {
  struct Case {
    const char* what;
    size_t size;
    tDWORD per_read;
    std::u16string virtual_name;
  };
  // The sizes lie on both sides of the 4096-byte limit: 0 hashes only the name and 8 zero size
  // bytes, 4096 ends the loop on its total after one read, and 10000 leaves the rest of the
  // content out.
  const Case cases[] = {
      {"empty file", 0, 0, u""},
      {"small file", 100, 0, u""},
      {"exactly one page", 4096, 0, u""},
      {"larger than a page", 10000, 0, u""},
      {"with a virtual name", 5000, 0, u"archive.zip/inner/doc.txt"},
      // Short reads are read on until 4096 bytes are reached: here 3000 + 3000 bytes.
      {"short reads", 10000, 3000, u""},
  };
  const std::u16string name = u"/srv/share/report.txt";
  const tPROPID virtual_prop = VirtualNameProp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<tBYTE> content = Pattern(c.size);
    hOBJECT io = NamedIo(name, content);
    MemoryIo(io).max_read = c.per_read;
    // Without a virtual name the property stays unset, so these cases take the path where loading
    // it fails and the identifier is still made.
    if (!c.virtual_name.empty()) {
      ASSERT_EQ(SetText(io, virtual_prop, c.virtual_name), errOK);
    }
    // Discards what was traced during the setup, so that the comparison below sees only the lines
    // of this one call.
    kernel().TakeTrace();
    tQWORD id = 0;
    ASSERT_EQ(MakeObjectID(io, &id), errOK);
    EXPECT_EQ(id, ExpectedId(HashedBytes(name, c.virtual_name, &content, c.size, c.per_read)));
    EXPECT_EQ(TraceWithLevels(),
              (std::vector<std::string>{
                  "500 hv\tEnter HVRestorer::MakeObjectID",
                  "500 hv\tHVRestorer::MakeObjectID calculated id = " + std::to_string(id),
                  "500 hv\tLeave HVRestorer::MakeObjectID res = errOK"}));
    ObjClose(io);
  }
}

TEST_F(MakeObjectIDTest, WhatChangesTheIdentifierAndWhatDoesNot) {
  const std::vector<tBYTE> content = Pattern(6000);
  std::vector<tBYTE> changed_late = content;
  // Offset 5000 lies past the single 4096-byte read, so this change reaches neither the content
  // hash nor the size.
  changed_late[5000] ^= 0xFF;
  std::vector<tBYTE> changed_early = content;
  // Offset 4095 is the last byte of the first page, the last one that whole-page reads hash.
  changed_early[4095] ^= 0xFF;
  std::vector<tBYTE> longer = content;
  // The first 6000 bytes stay equal, so only the 8 size bytes, 7000 against 6000, can make the
  // identifiers differ.
  longer.resize(7000, 0);

  hOBJECT base = NamedIo(u"/data/a.bin", content);
  const tQWORD id = IdOf(base);
  struct Case {
    const char* what;
    std::u16string name;
    const std::vector<tBYTE>* content;
    bool same;
  };
  const Case cases[] = {
      {"the same name and content", u"/data/a.bin", &content, true},
      {"a name that normalises to the same text", u"\\data\\a.bin", &content, true},
      {"a change beyond the first 4 KiB", u"/data/a.bin", &changed_late, true},
      {"a change within the first 4 KiB", u"/data/a.bin", &changed_early, false},
      {"a size difference beyond the first 4 KiB", u"/data/a.bin", &longer, false},
      {"another name", u"/data/b.bin", &content, false},
      {"a name differing in case only", u"/data/A.bin", &content, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hOBJECT other = NamedIo(c.name, *c.content);
    EXPECT_EQ(IdOf(other) == id, c.same);
    ObjClose(other);
  }
  ObjClose(base);
}

TEST_F(MakeObjectIDTest, AnEmptyVirtualNameCountsAsNone) {
  const tPROPID virtual_prop = VirtualNameProp();
  const std::vector<tBYTE> content = Pattern(300);
  hOBJECT without = NamedIo(u"/v/x", content);
  hOBJECT empty = NamedIo(u"/v/x", content);
  hOBJECT with = NamedIo(u"/v/x", content);
  ASSERT_EQ(SetText(empty, virtual_prop, u""), errOK);
  ASSERT_EQ(SetText(with, virtual_prop, u"inner"), errOK);
  EXPECT_EQ(IdOf(empty), IdOf(without));
  EXPECT_NE(IdOf(with), IdOf(without));
  // The parts are hashed with nothing between them: the name "/v/xinner" with no virtual
  // name gives the same identifier as "/v/x" with the virtual name "inner".
  hOBJECT joined = NamedIo(u"/v/xinner", content);
  EXPECT_EQ(IdOf(joined), IdOf(with));
  ObjClose(without);
  ObjClose(empty);
  ObjClose(with);
  ObjClose(joined);
}

// The content step runs only when the interface id property is IID_IO, so a plain object needs no
// readable data to get an identifier.
TEST_F(MakeObjectIDTest, AnObjectThatIsNoIOHashesItsNamesOnly) {
  const tPROPID virtual_prop = VirtualNameProp();
  hOBJECT plain = NewPlainObject(root());
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(SetText(plain, PROP_FULL_NAME, u"/folder/item"), errOK);
  ASSERT_EQ(SetText(plain, virtual_prop, u"v"), errOK);
  tQWORD id = 0;
  ASSERT_EQ(MakeObjectID(plain, &id), errOK);
  EXPECT_EQ(id, ExpectedId(HashedBytes(u"/folder/item", u"v", nullptr, 0)));
  ObjClose(plain);
}

TEST_F(MakeObjectIDTest, WithoutTheHostsNormalisationTheNameIsHashedAsItStands) {
  // The host's normalisation is bound on first use; here the host gives no routine.
  kernel().InjectFault("ResolveImport", 1, ERR_NOT_FOUND, hv::kernel::FaultMode::kPersistent);
  const std::vector<tBYTE> content = Pattern(10);
  hOBJECT backslashes = NamedIo(u"\\q\\a.txt", content);
  hOBJECT slashes = NamedIo(u"/q/a.txt", content);
  EXPECT_EQ(IdOf(backslashes),
            ExpectedId(HashedBytes(u"\\q\\a.txt", u"", &content, content.size())));
  EXPECT_NE(IdOf(backslashes), IdOf(slashes));
  kernel().ClearFaults();
  ObjClose(backslashes);
  ObjClose(slashes);
}

TEST_F(MakeObjectIDTest, FailuresLeaveTheOutFieldAlone) {
  struct Case {
    const char* op;
    uint64_t nth;
    bool content;  // the failure lies in reading the content
  };
  const Case cases[] = {
      {"ObjCreateQuick", 1, false}, {"PropGetStr", 1, false}, {"GetSize", 1, true},
      {"SeekRead", 1, true},        {"SeekRead", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    hOBJECT io = NamedIo(u"/f", Pattern(9000));
    // With whole pages the first read would already reach 4096 bytes and a second SeekRead would
    // never come. At 2000 bytes a read there are three, so the fault on the second one strikes
    // after part of the content was hashed.
    MemoryIo(io).max_read = 2000;  // several reads
    kernel().TakeTrace();
    // Set after the IO was built, so that the count of calls starts with those of MakeObjectID.
    kernel().InjectFault(c.op, c.nth, ERR_BAD_MODE);
    tQWORD id = 0x1234;
    EXPECT_EQ(MakeObjectID(io, &id), ERR_BAD_MODE);
    kernel().ClearFaults();
    EXPECT_EQ(id, 0x1234u);
    // The leave line is traced on failure too; the line with the calculated identifier must be
    // missing.
    EXPECT_EQ(TraceWithLevels(), (std::vector<std::string>{
                                     "500 hv\tEnter HVRestorer::MakeObjectID",
                                     "500 hv\tLeave HVRestorer::MakeObjectID res = ERR_BAD_MODE"}));
    ObjClose(io);
  }
}

// VirtualAlloc fails when the platform cannot map memory.
void* NoMemory(void*, size_t, int, int, int, off_t) {
  // mmap reports failure by an address of all ones, not by null, and gives the reason in errno.
  errno = ENOMEM;
  return reinterpret_cast<void*>(-1);
}

TEST_F(MakeObjectIDTest, NoPageForTheContentIsAFailureButANameOnlyObjectNeedsNone) {
  hOBJECT io = NamedIo(u"/f", Pattern(10));
  hOBJECT plain = NewPlainObject(root());
  ASSERT_EQ(SetText(plain, PROP_FULL_NAME, u"/f"), errOK);
  // An earlier identifier's page may be kept for the next one: without it, the page must be
  // mapped, and the mapping fails.
  hv::platform::DropSpareMapping();
  // The replacement stays in force for the two calls only: their results are kept in variables and
  // checked after ResetSyscalls.
  hv::platform::syscalls().mmap = NoMemory;
  tQWORD id = 7, plain_id = 0;
  tERROR io_result = MakeObjectID(io, &id);
  tERROR plain_result = MakeObjectID(plain, &plain_id);
  hv::platform::ResetSyscalls();
  EXPECT_EQ(io_result, ERR_FAILED);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(plain_result, errOK);
  EXPECT_EQ(plain_id, ExpectedId(HashedBytes(u"/f", u"", nullptr, 0)));
  ObjClose(io);
  ObjClose(plain);
}

// The null check comes before the enter line is traced, which is why the trace stays empty. A
// missing full name is found later, and the error of loading it is returned unchanged.
TEST_F(MakeObjectIDTest, NullArgumentsAreRefusedWithoutATrace) {
  hOBJECT io = NamedIo(u"/f", {});
  tQWORD id = 0;
  EXPECT_EQ(MakeObjectID(nullptr, &id), ERR_INVALID_PARAMETER);
  EXPECT_EQ(MakeObjectID(io, nullptr), ERR_INVALID_PARAMETER);
  EXPECT_TRUE(TraceWithLevels().empty());
  // An object without a full name has nothing to hash from.
  hOBJECT nameless = NewMemoryIo(root(), {});
  EXPECT_EQ(MakeObjectID(nameless, &id), ERR_PROPERTY_NOT_FOUND);
  ObjClose(io);
  ObjClose(nameless);
}

TEST_F(MakeObjectIDTest, TheExternalTableReachesEachMethod) {
  typedef tERROR (*tMakeObjectID)(hOBJECT, hOBJECT, tQWORD*);
  typedef tERROR (*tStoreObject)(hOBJECT, hOBJECT, hOBJECT);
  typedef tERROR (*tRestoreObject)(hOBJECT, hOBJECT, const char16_t*, tDWORD);
  // The slots are read as untyped function pointers, so each must be cast back to its exact
  // signature before the call. The indices follow HVRestorerTable: 0 restores, 1 stores, 2 makes
  // the identifier.
  auto external = static_cast<void (*const*)()>(kernel().ExternalTable(restorer()));
  ASSERT_NE(external, nullptr);
  hOBJECT io = NamedIo(u"/ext", Pattern(50));
  tQWORD through_table = 0;
  EXPECT_EQ(reinterpret_cast<tMakeObjectID>(external[2])(restorer(), io, &through_table), errOK);
  EXPECT_EQ(through_table, IdOf(io));
  // Drops the lines of the two successful calls above, which would otherwise fail the check for an
  // empty trace.
  kernel().TakeTrace();
  // A memory IO is no container: both other methods refuse it before doing anything.
  EXPECT_EQ(reinterpret_cast<tStoreObject>(external[1])(restorer(), io, io), ERR_INVALID_PARAMETER);
  EXPECT_EQ(reinterpret_cast<tRestoreObject>(external[0])(restorer(), io, u"/x", 0),
            ERR_INVALID_PARAMETER);
  EXPECT_TRUE(TraceWithLevels().empty());
  ObjClose(io);
}

}  // namespace
}  // namespace hv
