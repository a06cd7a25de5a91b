#include "TimeText.h"

#include <ctime>

std::string formatIso8601Utc(std::chrono::system_clock::time_point time) {
  // time_point_cast truncates toward zero, also before 1970.
  std::time_t seconds =
      std::chrono::time_point_cast<std::chrono::seconds>(time).time_since_epoch().count();
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return {};
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}
