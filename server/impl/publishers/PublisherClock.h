#pragma once

// The steady clock the publishers measure their passes with; tests hand in their own.

#include <chrono>
#include <functional>

namespace mx::ws {

using PublisherClock = std::chrono::steady_clock;
using PublisherNow = std::function<PublisherClock::time_point()>;

// Whole milliseconds from `from` to `to`, truncated.
inline long long elapsedMs(PublisherClock::time_point from, PublisherClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Names the calling thread as the system shows it (at most 15 characters).
void nameCurrentThread(const char* name);

}  // namespace mx::ws
