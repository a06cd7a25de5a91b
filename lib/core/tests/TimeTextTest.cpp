#include <gtest/gtest.h>

#include "TimeText.h"

namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(FormatIso8601Utc, WholeSecondsInUtc) {
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{1900ms}, "1970-01-01T00:00:01Z"},
      {system_clock::time_point{1741944413s + 999999us}, "2025-03-14T09:26:53Z"},
      {system_clock::time_point{951782400s}, "2000-02-29T00:00:00Z"},
      {system_clock::time_point{-500ms}, "1970-01-01T00:00:00Z"},  // cut toward zero
      {system_clock::time_point{-1500ms}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [time, expected] : cases)
    EXPECT_EQ(formatIso8601Utc(time), expected) << time.time_since_epoch().count();
}

}  // namespace
