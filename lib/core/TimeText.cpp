#include "TimeText.h"

#include <ctime>

std::string formatIso8601Utc(std::chrono::system_clock::time_point time) {
  // time_point_cast truncates toward zero, also before 1970.
  std::time_t seconds =
      std::chrono::time_point_cast<std::chrono::seconds>(time).time_since_epoch().count();
  // From 1970 by arithmetic alone (the clock ends in 2262, the check at 9999 only keeps the
  // four-digit year): gmtime_r takes the C library's time-zone lock, which every thread that
  // writes a local log time also takes.
  constexpr std::time_t kLastOfYear9999 = 253402300799;
  if (seconds >= 0 && seconds <= kLastOfYear9999) {
    using namespace std::chrono;
    const std::time_t days = seconds / 86400;
    const int secondOfDay = static_cast<int>(seconds % 86400);
    const year_month_day date{sys_days(std::chrono::days(days))};
    char text[24];
    auto put = [&text](int at, int value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) text[at + i] = char('0' + value % 10);
    };
    put(0, int(date.year()), 4);
    text[4] = '-';
    put(5, int(unsigned(date.month())), 2);
    text[7] = '-';
    put(8, int(unsigned(date.day())), 2);
    text[10] = 'T';
    put(11, secondOfDay / 3600, 2);
    text[13] = ':';
    put(14, secondOfDay / 60 % 60, 2);
    text[16] = ':';
    put(17, secondOfDay % 60, 2);
    text[19] = 'Z';
    return std::string(text, 20);
  }
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return {};
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

std::optional<std::chrono::system_clock::time_point> parseIso8601Utc(std::string_view text) {
  static constexpr std::string_view kPattern = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kPattern.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return std::nullopt;
  }
  auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  using namespace std::chrono;
  year_month_day date{year(number(0, 4)), month(unsigned(number(5, 2))),
                      day(unsigned(number(8, 2)))};
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

int64_t wallTicks(std::chrono::system_clock::time_point time) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
}
