#include <gtest/gtest.h>

#include "PortBitmask.h"

namespace {

TEST(PortBitmask, SetBitsZeroToSevenGivePortsOneToEightAscending) {
  struct Case {
    uint32_t mask;
    std::vector<int32_t> ports;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {5, {1, 3}},
      {0x80, {8}},
      {0xFF, {1, 2, 3, 4, 5, 6, 7, 8}},
      {256, {}},          // bit 8 is beyond the eight ports
      {0xFFFFFF00u, {}},  // so are all the higher bits
      {0x80000081u, {1, 8}},
  };
  for (const Case& c : cases) EXPECT_EQ(bitmaskToPortNumbers(c.mask), c.ports) << c.mask;
}

}  // namespace
