#pragma once

// Polls a condition every 10 ms until it holds or the time is up, for tests that wait on a
// peer in real time.

#include <chrono>
#include <thread>

namespace mx::test {

template <class Condition>
bool waitUntil(Condition condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace mx::test
