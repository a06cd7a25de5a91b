#pragma once

// Rules that make one simulated device misbehave on purpose, so that a controller's retries,
// time-outs and verification reads can be exercised: keyed by a target text ("rdm:0x00F0",
// "tolvex:Reboot_Device"), each with a mode and a number of uses. In memory only.
//
// The mutex is a leaf: every operation holds it for its whole duration and calls nothing.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum class FailureMode : uint8_t {
  NoResponse = 0,
  NoResponseAfterState = 1,
  Nack = 2,
  HttpError = 3,
  HttpTimeout = 4,
  AckNoChange = 5,
  DelayedChange = 6,
};

struct FailureInjectionRule {
  std::string target;
  FailureMode mode = FailureMode::NoResponse;
  uint8_t nackReason = 0;
  int32_t count = 1;     // uses left
  uint32_t delayMs = 0;  // hold time of the HTTP path; 0 there means 30 s

  friend bool operator==(const FailureInjectionRule&, const FailureInjectionRule&) = default;
};

// The exact, case-sensitive words of the modes.
std::optional<FailureMode> parseFailureMode(std::string_view word);
const char* failureModeName(FailureMode mode);

// "rdm:" and a parameter name becomes "rdm:0x%04X" of its PID; every other text stays.
std::string normalizeFailureTarget(std::string_view target);

// A rule from the JSON body of an add request, or the error text a 400 reply carries. Modes
// that no request path can apply ("nack", "delayed_change") are refused rather than stored
// to be used up without effect.
std::variant<FailureInjectionRule, std::string> parseFailureInjectionRule(std::string_view body);

// "rdm:0x" and the PID in four upper-case hexadecimal digits: what RDM requests match.
std::string rdmFailureTarget(uint16_t pid);

class FailureInjectionStore {
 public:
  // A rule for a target already present replaces that rule in place.
  void add(const FailureInjectionRule& rule);
  // One use of the target's rule: the rule as it was before this use; it leaves the store
  // with its last use.
  std::optional<FailureInjectionRule> consume(std::string_view target);
  // The RDM-over-Art-Net take, in one step under the mutex: an ack_no_change rule waits
  // for a SET and is left alone by any other request; any other rule is used.
  std::optional<FailureInjectionRule> takeFor(std::string_view target, bool isSet);
  std::optional<FailureMode> peekMode(std::string_view target) const;
  void clear();
  std::vector<FailureInjectionRule> rules() const;

 private:
  std::optional<FailureInjectionRule> consumeLocked(std::string_view target);

  mutable std::mutex mutex_;
  std::vector<FailureInjectionRule> rules_;  // in insertion order, one per target
};
