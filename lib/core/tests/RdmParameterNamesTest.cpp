#include <gtest/gtest.h>

#include <set>

#include "RdmParameterId.h"

namespace {

TEST(RdmParameterName, NamesListedIdsAndNothingElse) {
  struct Case {
    uint16_t pid;
    const char* name;
  };
  const Case cases[] = {
      {0x0001, "DISC_UNIQUE_BRANCH"},    {0x0201, "SENSOR_VALUE"},
      {0x070D, "DNS_DOMAIN_NAME"},       {0x0815, "METADATA_JSON_URL"},
      {0x1205, "FTC_TRANSFER_DOWNLOAD"}, {0x0000, "UNKNOWN_PARAMETER_ID"},
      {0x0004, "UNKNOWN_PARAMETER_ID"},  {0x0816, "UNKNOWN_PARAMETER_ID"},
      {0x1206, "UNKNOWN_PARAMETER_ID"},  {0x8000, "UNKNOWN_PARAMETER_ID"},
      {0xFFFF, "UNKNOWN_PARAMETER_ID"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rdmParameterName(static_cast<rdm::RDMParameterID>(c.pid)), c.name) << c.pid;
  }

  // Every id has an answer; exactly the 115 listed ones have a name of their own, each
  // a different one.
  std::set<std::string> names;
  size_t named = 0;
  for (uint32_t pid = 0; pid <= 0xFFFF; ++pid) {
    const std::string name = rdmParameterName(static_cast<rdm::RDMParameterID>(pid));
    ASSERT_FALSE(name.empty()) << pid;
    if (name == "UNKNOWN_PARAMETER_ID") continue;
    ++named;
    names.insert(name);
  }
  EXPECT_EQ(named, 115u);
  EXPECT_EQ(names.size(), 115u);
}

}  // namespace
