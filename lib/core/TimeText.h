#pragma once

// The text form of stored and sent wall-clock time stamps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// UTC "%Y-%m-%dT%H:%M:%SZ" of the whole seconds (cut toward zero), e.g. 1970-01-01T00:00:01Z.
std::string formatIso8601Utc(std::chrono::system_clock::time_point time);

// The reverse of formatIso8601Utc: exactly "YYYY-MM-DDTHH:MM:SSZ" with a valid date and time
// (second 60 refused); anything else gives no value.
std::optional<std::chrono::system_clock::time_point> parseIso8601Utc(std::string_view text);

// The system clock's time in the 100-ns ticks since 1970 that sensor samples and update times
// are kept in (the clock itself counts nanoseconds here); cut toward zero.
int64_t wallTicks(std::chrono::system_clock::time_point time);
