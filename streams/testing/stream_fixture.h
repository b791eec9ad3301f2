// The fixture of the stream enumerator's tests: a fresh kernel (stream store chosen per test,
// required properties enforced) with the module loaded, real files made and read back
// through the platform's own file API (independently of the kernel objects under test), and
// small helpers for enumerators and string objects.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/kernel.h"
#include "kernel/testing/kernel_test.h"

namespace hv::testing {

using StreamList = std::vector<std::pair<std::string, std::string>>;  // name -> data

class StreamTest : public KernelTest {
 protected:
  void SetUp() override;

  hv::kernel::Options KernelOptions() override;
  // The stream store of the test's kernel; parameterised suites return their parameter.
  virtual hv::kernel::StreamStore Store() { return hv::kernel::StreamStore::kXattr; }
  // Whether SetUp loads the module (with ntdll present).
  virtual bool LoadInSetUp() { return true; }

  // Loads the module into the test's kernel; false when ModuleEntry failed.
  bool LoadModule();

  // tmp()/name.
  std::string PathOf(const std::string& name);
  // Creates (or replaces) the file at path with content and the named streams.
  void MakeFile(const std::string& path, const std::string& content = "data",
                const StreamList& streams = {});
  // Adds or replaces one stream of an existing file.
  void WriteStream(const std::string& path, const std::string& name, const std::string& data);
  // The named streams of the file at path, in the store's order, with their data; empty when
  // the file cannot be opened.
  StreamList ReadStreams(const std::string& path);
  // The names of ReadStreams.
  std::vector<std::string> StreamNames(const std::string& path);

  // An enumerator created by name over path (child of parent, the root when null). *result
  // gets ObjCreateDone's result; null when the creation failed (the object is then closed).
  hOBJECT NewEnumerator(const std::string& path, bool allow_empty = false, tERROR* result = nullptr,
                        hOBJECT parent = nullptr);
  // A finished native IO of the kernel on path (a file name, child of parent), or null.
  hOBJECT OpenNative(hOBJECT parent, const std::string& path, tDWORD open_mode, tDWORD access);
  // A host string object (child of the root) holding text.
  hOBJECT NewString(const std::u16string& text);

  // The enumerator's PROP_NAME; empty on failure.
  std::u16string CurrentName(hOBJECT enumerator);
  // The names Next gives from where the enumerator stands to the end.
  std::vector<std::u16string> WalkRest(hOBJECT enumerator);
  // The data of an IO from position 0.
  std::string IoData(hOBJECT io);
};

// A StreamTest run once per stream store.
class StoreTest : public StreamTest, public ::testing::WithParamInterface<hv::kernel::StreamStore> {
 protected:
  hv::kernel::StreamStore Store() override { return GetParam(); }
};

// The name of a store for test names.
std::string StoreName(const ::testing::TestParamInfo<hv::kernel::StreamStore>& info);

#define HV_BOTH_STORES(suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(                                                                \
      Stores, suite,                                                                       \
      ::testing::Values(hv::kernel::StreamStore::kXattr, hv::kernel::StreamStore::kDepot), \
      hv::testing::StoreName)

// UTF-16 of an ASCII text, and back.
std::u16string U16(const std::string& text);
std::string Narrow(const std::u16string& text);

}  // namespace hv::testing
