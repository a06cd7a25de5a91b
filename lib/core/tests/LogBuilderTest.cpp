#include <gtest/gtest.h>

#include "OVLogging.h"

TEST(QualifiedFunctionName, Placeholder) {
  EXPECT_EQ(OVLogging::qualifiedFunctionName("void ns::A::f(int) const"), "ns::A::f");
}
