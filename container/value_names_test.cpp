#include "container/value_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace hv {
namespace {

// The table is what readers check values against: a width that disagrees with its type, a
// name listed twice, or a value of hvq's that takes the module's prefix would mislead them.
TEST(ValueNamesTest, TableAgreesWithItself) {
  std::set<std::string_view> seen;
  for (const NamedValue& v : kNamedValues) {
    SCOPED_TRACE(std::string(v.name));
    EXPECT_TRUE(seen.insert(v.name).second) << "listed twice";
    switch (v.type) {
      case ValueType::kUint32: EXPECT_EQ(v.width, 4u); break;
      case ValueType::kUint64:
      case ValueType::kTime:
      case ValueType::kChecksum: EXPECT_EQ(v.width, 8u); break;
      case ValueType::kDigest: EXPECT_EQ(v.width, 32u); break;
      default: EXPECT_EQ(v.width, 0u);
    }
    const bool module_prefix = v.name.substr(0, 7) == "cNP_HV_";
    EXPECT_EQ(module_prefix, v.writer != ValueWriter::kHvq);
    EXPECT_NE(v.name.substr(0, sizeof(cNP_HV_SAVED_STREAM) - 1), cNP_HV_SAVED_STREAM);
    EXPECT_EQ(ValueWidth(v.name), v.width);
  }
  EXPECT_EQ(ValueWidth("not a value"), 0u);
  EXPECT_EQ(SavedStreamValueName(10), "cNP_HV_SAVED_STREAM10");
  EXPECT_EQ(SavedStreamNameValueName(0), "cNP_HV_SAVED_STREAM0n");
}

}  // namespace
}  // namespace hv
