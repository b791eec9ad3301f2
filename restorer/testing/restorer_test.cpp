/*
 * Runs the base fixture's setup before loading the module, and closes the restorer before the base
 * teardown. LoadModule expects a restorer even when the module entry reports failure for want of
 * ntdll.
 */
#include "restorer/testing/restorer_test.h"

#include "module/module_entry.h"
#include "platform/testing.h"

namespace hv::testing {

void RestorerTest::SetUp() {
  KernelTest::SetUp();
  LoadModule(WithStreams());
}

void RestorerTest::TearDown() {
  if (restorer_ != nullptr) ObjClose(restorer_);
  restorer_ = nullptr;
  KernelTest::TearDown();
}

void RestorerTest::LoadModule(bool with_streams) {
  tERROR result = ERR_UNEXPECTED;
  bool ok = false;
  // Switched back on before the assertions below, because a failing ASSERT returns at once and
  // would leave ntdll off for later tests.
  if (!with_streams) hv::platform::SetNtdllAvailable(false);
  kernel().CallModuleEntry(&ModuleEntry, &result, &ok);
  if (!with_streams) hv::platform::SetNtdllAvailable(true);
  if (with_streams) {
    ASSERT_TRUE(ok);
    ASSERT_EQ(result, errOK);
  } else {
    ASSERT_FALSE(ok) << "without ntdll the stream enumerator cannot be registered";
    ASSERT_EQ(result, ERR_MODULE_NOT_FOUND);
  }
  ASSERT_EQ(RegisterTestObjects(root()), errOK);
  ASSERT_EQ(ObjCreateQuick(root(), &restorer_, IID_HVRESTORER, PID_HV), errOK);
  // Discards the setup's trace lines, so TraceWithLevels starts with the test's own calls.
  kernel().TakeTrace();
}

std::vector<std::string> RestorerTest::TraceWithLevels() {
  std::vector<std::string> lines;
  for (const auto& line : kernel().TakeTrace()) {
    if (line.obj == restorer_) lines.push_back(std::to_string(line.level) + " " + line.text);
  }
  return lines;
}

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace hv::testing
