// The fixture of the restorer's tests: a fresh kernel with the module loaded, the test
// objects of memory_io.h registered, and a restorer object.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/abi/abi.h"
#include "kernel/testing/kernel_test.h"
#include "restorer/hv_restorer.h"
#include "restorer/testing/memory_io.h"

namespace hv::testing {

class RestorerTest : public KernelTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads the module into the test's kernel (ntdll made absent first when asked, so that
  // no stream enumerator is registered) and makes the restorer.
  void LoadModule(bool with_streams);
  // Whether SetUp loads the module with the stream enumerator.
  virtual bool WithStreams() { return true; }

  hOBJECT restorer() { return restorer_; }
  const HVRestorerTable* methods() { return ObjTable<HVRestorerTable>(restorer_); }

  tERROR StoreObject(hOBJECT source, hOBJECT container) {
    return methods()->StoreObject(restorer_, source, container);
  }
  tERROR RestoreObject(hOBJECT container, const std::u16string* target, tDWORD replace) {
    return methods()->RestoreObject(restorer_, container, target ? target->c_str() : nullptr,
                                    replace);
  }
  tERROR MakeObjectID(hOBJECT object, tQWORD* id) {
    return methods()->MakeObjectID(restorer_, object, id);
  }

  // The trace lines the restorer object wrote since the last call (the lines of the
  // container and other objects are dropped), each as "level text".
  std::vector<std::string> TraceWithLevels();

 private:
  hOBJECT restorer_ = nullptr;
};

// A path's UTF-16 form (the test's paths are ASCII).
std::u16string U16(const std::string& text);

}  // namespace hv::testing
