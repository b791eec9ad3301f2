// The fuzzers' dictionary holds every named value a container can hold, so that mutations
// reach the code that reads each of them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "container/value_names.h"

namespace {

TEST(FuzzDictionaryTest, ListsEveryNamedValue) {
  std::ifstream in(HV_FUZZ_DICTIONARY);
  ASSERT_TRUE(in) << HV_FUZZ_DICTIONARY;
  const std::string dict{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  for (const hv::NamedValue& v : hv::kNamedValues)
    EXPECT_NE(dict.find("\"" + std::string(v.name) + "\""), std::string::npos) << v.name;
  for (const std::string& name : {std::string(hv::cNP_HV_SAVED_STREAM), hv::SavedStreamValueName(0),
                                  hv::SavedStreamNameValueName(0)})
    EXPECT_NE(dict.find("\"" + name + "\""), std::string::npos) << name;
}

}  // namespace
