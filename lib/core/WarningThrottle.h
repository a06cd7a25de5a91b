#pragma once

// One warning of a repeating kind per interval: the others are counted, and the next warning
// let through reports how many were suppressed. Times in any one unit the caller keeps to.
// Not thread-safe: the owner guards it.

#include <cstdint>
#include <optional>
#include <string>

class WarningThrottle {
 public:
  explicit WarningThrottle(int64_t interval) : interval_(interval) {}

  // Empty when this warning is suppressed; otherwise the count suppressed since the last.
  std::optional<uint32_t> admit(int64_t now) {
    if (started_ && now < next_) {
      ++suppressed_;
      return std::nullopt;
    }
    const uint32_t suppressed = suppressed_;
    started_ = true;
    next_ = now + interval_;
    suppressed_ = 0;
    return suppressed;
  }

  // " (N similar warnings suppressed)", or nothing for none.
  static std::string suppressedText(uint32_t suppressed) {
    if (suppressed == 0) return {};
    return " (" + std::to_string(suppressed) + " similar warnings suppressed)";
  }

 private:
  int64_t interval_;
  int64_t next_ = 0;
  uint32_t suppressed_ = 0;
  bool started_ = false;
};
