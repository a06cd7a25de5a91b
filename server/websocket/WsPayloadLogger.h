#pragma once

// Debug records of WebSocket frame texts: every frame a client sends and every push of a
// publisher, with secrets replaced, cut to a byte limit, and the once-a-second "network/live"
// traffic thinned out to one record per interval and direction.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "MonotonicClock.h"
#include "WsEnvelope.h"
#include "WsPayloadLogOptions.h"

namespace mx::ws {

class WsPayloadLogger {
 public:
  using Options = http::WsPayloadLogOptions;

  struct Cut {
    std::string text;
    std::uint64_t payloadBytes = 0;
    std::uint64_t loggedBytes = 0;
    bool truncated = false;
  };

  explicit WsPayloadLogger(Options options, MonotonicNanos clock = monotonicNanos);

  // Event-loop thread: every text frame, after it was read and before it is routed.
  void logInbound(const std::string& sessionId, std::string_view text,
                  const std::optional<WsEnvelope>& envelope);
  // Publisher threads: every push, before it is handed on.
  void logOutbound(const std::vector<std::string>& sessionIds, std::string_view text);

  // direction "in" or "out"; only "network/live" is ever refused.
  bool shouldLog(std::string_view direction, std::string_view op);
  Cut truncate(std::string_view text) const;

  const Options& options() const { return options_; }

 private:
  // The frame as it may be logged, or nothing when it is not JSON and so cannot be redacted.
  std::optional<std::string> redactedText(std::string_view text) const;

  Options options_;
  MonotonicNanos clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> lastLogged_;
};

}  // namespace mx::ws
