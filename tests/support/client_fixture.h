// The fixture of the end-to-end tests: the built module loaded into the test's fresh kernel,
// storages over folders in the test's temporary folder, real files made and inspected through
// the platform's file API, a client information record type, a recorder of the storage's
// messages and a small test restorer of another plug-in id.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cli/storage_client.h"
#include "kernel/testing/kernel_test.h"
#include "storage/object_file_name.h"

namespace hv::testing {

// A client's information record: a cookie and a short note.
struct InfoRecord {
  SerializableRecord base;
  tQWORD cookie;
  char note[24];
  SerializableRecord* record() { return &base; }
};
constexpr int32_t kInfoRecordType = 0x7E5701;
// An InfoRecord built with its method table, header 1, cookie and note.
InfoRecord MakeInfo(tQWORD cookie, const char* note);

// The plug-in id of the test restorer and what it does.
constexpr tPID kTestRestorerPid = 0x7E57;
enum class TestRestorerMode {
  kDelegate,      // everything as the module's restorer does
  kInfoHandled,   // capture as the module's, then answer WARN_INFO_HANDLED
  kCaptureFails,  // write a little into the container, then fail with ERR_READ_FAILED
};

// One msgcls_HV_STORAGE message as a listener saw it.
struct SeenMessage {
  tDWORD id;
  bool record;    // the payload was a StorageEventRecord (size SIZE_RECORD)
  tQWORD object;  // its identifier
  tERROR result;  // its result code
  tDWORD size;
  void* ctx;
  bool operator==(const SeenMessage&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SeenMessage& m);

// Facts of a real file, read through the platform.
struct FileFacts {
  std::string content;
  tDWORD attributes = 0;
  tQWORD creation = 0, last_access = 0, last_write = 0;
  std::map<std::string, std::string> streams;
  std::string security;  // the platform's security record
};

class ClientTest : public KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A storage over folder (made if missing), a child of the root, with a size limit set
  // before its creation ends when limit is not 0. Closed by TearDown.
  hOBJECT NewStorage(const std::string& folder, tQWORD limit = 0);
  hvq::StorageClient Client(hOBJECT storage) { return hvq::StorageClient(kernel(), storage); }

  // A native IO on an existing file (child of the root), for reading; closed by the caller.
  hOBJECT OpenFile(const std::string& path);

  // Real files.
  static void WriteFile(const std::string& path, const std::string& content);
  static void WriteStream(const std::string& path, const std::string& stream,
                          const std::string& data);
  static void SetMeta(const std::string& path, tDWORD attributes, tQWORD creation,
                      tQWORD last_access, tQWORD last_write);
  static bool ReadFacts(const std::string& path, FileFacts* facts);
  static bool Exists(const std::string& path);

  // The names of a container's named properties, in its order.
  static std::vector<std::string> NamedPropNames(hOBJECT container);
  static std::string NamedProp(hOBJECT container, const char* name);

  // Records every msgcls_HV_STORAGE message sent on storage (or its descendants).
  void Listen(hOBJECT storage);
  std::vector<SeenMessage> TakeMessages();

  static void SetTestRestorerMode(TestRestorerMode mode);
  static int TestRestorerCalls();  // calls of its RestoreObject

 private:
  std::vector<hOBJECT> storages_;
  std::mutex mutex_;
  std::vector<SeenMessage> messages_;
};

std::string Err(tERROR e);
std::u16string U16(const std::string& text);

}  // namespace hv::testing
