#pragma once

// The text form of stored and sent wall-clock time stamps.

#include <chrono>
#include <string>

// UTC "%Y-%m-%dT%H:%M:%SZ" of the whole seconds (cut toward zero), e.g. 1970-01-01T00:00:01Z.
std::string formatIso8601Utc(std::chrono::system_clock::time_point time);
