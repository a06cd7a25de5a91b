/*
 * Checks the UTC text of system_clock times, first against a table of edge cases and then against
 * gmtime_r and strftime for 20000 generated seconds. The table covers fractions, leap days and
 * times before 1970, which the generated values never reach.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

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
      {system_clock::time_point{1709210096s}, "2024-02-29T12:34:56Z"},
      {system_clock::time_point{9223372036s}, "2262-04-11T23:47:16Z"},  // the clock's last
  };
  for (const auto& [time, expected] : cases)
    EXPECT_EQ(formatIso8601Utc(time), expected) << time.time_since_epoch().count();
}

TEST(FormatIso8601Utc, AgreesWithTheCLibraryOverTheClocksRange) {
  // xorshift, so every run checks the same seconds, from 1970 to the clock's end in 2262.
  std::uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The remainder is at most 9223372036, the last whole second that a signed 64-bit nanosecond
    // count can hold, so from_time_t stays in range on such a clock.
    const std::time_t seconds = static_cast<std::time_t>(state % 9223372037ull);
    std::tm utc{};
    ASSERT_NE(::gmtime_r(&seconds, &utc), nullptr);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // ASSERT ends the loop at the first mismatch, which would otherwise be repeated up to 20000
    // times.
    ASSERT_EQ(formatIso8601Utc(system_clock::from_time_t(seconds)), std::string(text, length))
        << seconds;
  }
}

}  // namespace
