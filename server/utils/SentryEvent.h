#pragma once

// A message event for the crash-report service, and the hand-over to the crash-report
// client that sends it.

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct SentryEvent {
  std::string level = "info";  // "fatal", "error", "warning", "info", "debug"
  std::string logger;
  std::string message;
  std::vector<std::string> fingerprint;
  std::vector<std::pair<std::string, std::string>> tags;  // in the order they were set
  std::map<std::string, std::map<std::string, std::string>> contexts;
};

namespace SentryUtils {

using EventSender = std::function<void(const SentryEvent&)>;

// The running crash-report client registers itself here; an empty sender drops events.
void setEventSender(EventSender sender);
// False when no client takes events.
bool captureEvent(const SentryEvent& event);

}  // namespace SentryUtils
