// The fixture of the storage's tests: the module loaded into the test's fresh kernel, storage
// objects over folders in the test's temporary folder, and files made and read there
// through the platform.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kernel/testing/kernel_test.h"
#include "kernel/trace.h"
#include "module/module_entry.h"
#include "platform/file.h"
#include "storage/hv_storage.h"
#include "storage/object_file_name.h"

namespace hv::testing {

class StorageTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    tERROR result = ERR_UNEXPECTED;
    bool ok = false;
    kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
    ASSERT_EQ(result, errOK);
  }

  // A storage object over folder, a child of the root; limit (if not 0) is set before
  // ObjCreateDone. *done gets ObjCreateDone's result; the object is returned either way and
  // the test closes it.
  hOBJECT NewStorage(const std::string& folder, tERROR* done = nullptr, tQWORD limit = 0) {
    hOBJECT s = nullptr;
    EXPECT_EQ(ObjCreate(root(), &s, IID_HV, PID_HV, 0), errOK);
    if (s == nullptr) return nullptr;
    EXPECT_EQ(PropSetStr(s, nullptr, PROP_HV_FOLDER, folder.c_str(), 0, CP_NARROW), errOK);
    if (limit != 0) {
      EXPECT_EQ(PropSet(s, nullptr, PROP_HV_SIZE_LIMIT, &limit, sizeof(limit)), errOK);
    }
    tERROR e = ObjCreateDone(s);
    if (done != nullptr) {
      *done = e;
    } else {
      EXPECT_EQ(e, errOK);
    }
    return s;
  }

  // A storage over the test's temporary folder.
  hOBJECT NewStorage() { return NewStorage(tmp()); }

  // The storage's methods as a client calls them: through its external table.
  const HVStorageTable& Methods(hOBJECT storage) {
    return *static_cast<const HVStorageTable*>(kernel().ExternalTable(storage));
  }

  std::string PathOf(const std::string& name) { return tmp() + "/" + name; }

  // Makes (or replaces) the file tmp()/name with content and DOS attributes.
  void WriteFile(const std::string& name, const std::string& content, DWORD attributes = 0) {
    std::unique_ptr<platform::File> f;
    platform::OpenOptions o;
    o.disposition = platform::Disposition::kCreateAlways;
    o.access = platform::kAccessReadWrite;
    ASSERT_EQ(platform::File::Open(PathOf(name), platform::PathKind::kFileName, o, &f), 0u) << name;
    if (!content.empty()) {
      ASSERT_EQ(f->Write(0, content.data(), content.size()), 0u);
    }
    if (attributes != 0) {
      ASSERT_EQ(f->SetAttributes(attributes), 0u);
    }
    ASSERT_EQ(f->Close(), 0u);
  }

  // The DOS attributes of tmp()/name (0xFFFFFFFF when it cannot be opened).
  DWORD AttributesOf(const std::string& name) {
    std::unique_ptr<platform::File> f;
    platform::OpenOptions o;
    o.access = platform::kAccessNone;
    if (platform::File::Open(PathOf(name), platform::PathKind::kFileName, o, &f) != 0)
      return 0xFFFFFFFF;
    DWORD a = 0xFFFFFFFF;
    f->GetAttributes(&a);
    return a;
  }

  // The bytes of tmp()/name.
  std::string ContentOf(const std::string& name) {
    std::unique_ptr<platform::File> f;
    platform::OpenOptions o;
    if (platform::File::Open(PathOf(name), platform::PathKind::kFileName, o, &f) != 0)
      return "<missing>";
    uint64_t size = 0;
    f->GetSize(&size);
    std::string bytes(size, '\0');
    size_t got = 0;
    if (size != 0) f->Read(0, bytes.data(), bytes.size(), &got);
    bytes.resize(got);
    return bytes;
  }

  // A text property in CP_NARROW ("<error name>" when it cannot be read).
  static std::string TextProp(hOBJECT obj, tPROPID prop) {
    char text[1024] = {};
    tERROR e = PropGetStr(obj, nullptr, prop, text, sizeof(text), CP_NARROW);
    if (HV_FAILED(e)) return "<" + hv::kernel::ErrorName(e) + ">";
    return text;
  }

  // The trace lines taken since the last call that begin with prefix.
  std::vector<std::string> TraceStarting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : TraceTexts())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  static std::string Err(tERROR e) { return hv::kernel::ErrorName(e); }
};

}  // namespace hv::testing
