// hvq restore's messages for what the module reports only as a result code: here a
// recorded security descriptor that is malformed, planted in a real stored object.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cli/commands/commands.h"
#include "cli/ids.h"
#include "cli/session.h"
#include "container/value_names.h"

namespace hvq {
namespace {

// Stores a small file, overwrites its recorded security descriptor with plain text, then restores
// it and reads the message from standard error. The planting goes through the same session, so the
// restore meets the damage in an otherwise real object.
TEST(RestoreMessagesTest, AMalformedSecurityDescriptorIsNamed) {
  char pattern[] = "/tmp/hvq-restore-msg-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string file = dir + "/f";
  std::ofstream(file) << "content";
  GlobalOptions options;
  options.store = dir + "/store";
  Reporter reporter;
  std::unique_ptr<Session> s = Session::Open(options, reporter);
  ASSERT_NE(s, nullptr);

  hOBJECT io = nullptr;
  tDWORD native = 0;
  ASSERT_EQ(s->OpenSource(file, &io, &native), errOK);
  hOBJECT handle = nullptr;
  tQWORD id = 0;
  ASSERT_EQ(s->storage().StoreObject(io, 0, nullptr, &handle, &id), errOK);
  ObjClose(handle);
  ObjClose(io);
  {
    ASSERT_EQ(s->storage().GetObject(&handle, id, true, nullptr), errOK);
    Container c(s->kernel(), handle);
    const char garbage[] = "not a security record";
    // sizeof counts the closing NUL too, so 22 bytes are recorded.
    ASSERT_EQ(c.SetNamedProp(hv::cNP_HV_FILE_SECURITY, garbage, sizeof(garbage)), errOK);
    ASSERT_EQ(c.Flush(), errOK);
  }
  // With the source gone, a file found under this name after the restore could only have been left
  // by the restore itself, which is what the last check relies on.
  ASSERT_EQ(::unlink(file.c_str()), 0);

  RestoreArgs args;
  // Selects just this object, by the same text form of the identifier that the message is expected
  // to show.
  args.select.ids = {FormatId(id)};
  ::testing::internal::CaptureStderr();
  RunRestore(*s, args, reporter);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(reporter.failed());
  EXPECT_NE(err.find("hvq: cannot restore " + FormatId(id) +
                     ": the recorded security descriptor is malformed"),
            std::string::npos)
      << err;
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << "a restore that failed leaves no file";
  // Ends the session before the folder that holds its store is deleted.
  s.reset();
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace hvq
