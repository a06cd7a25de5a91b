#include "WsPayloadLogger.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "OVLogging.h"
#include "SignetSecretRedaction.h"

namespace mx::ws {

namespace {

constexpr std::string_view kThrottledOp = "network/live";
constexpr std::int64_t kDefaultIntervalMs = 30000;
constexpr std::int64_t kDefaultMaxPayloadBytes = 65536;
constexpr OVLogging::LogLevel kDebug = 1;

// Every record carries a message; a cut frame says so in its own.
void writeRecord(OVLogging::LogBuilder record, std::string_view event, std::string_view text,
                 const std::optional<WsPayloadLogger::Cut>& cut, std::uint64_t frameBytes) {
  record.withLevel(kDebug).event(std::string(event)).origin(std::string(event));
  record.payload_bytes = frameBytes;
  if (!cut) {
    // Not JSON, so nothing in it can be found and replaced: the sizes only.
    record.payload_logged_bytes = 0;
    record.payload_truncated = false;
    record.message(text);
    return;
  }
  record.payload(cut->text);
  record.payload_logged_bytes = cut->loggedBytes;
  record.payload_truncated = cut->truncated;
  record.message(cut->truncated ? std::string_view("payload truncated") : text);
}

}  // namespace

WsPayloadLogger::WsPayloadLogger(Options options, MonotonicNanos clock)
    : options_(options), clock_(clock ? std::move(clock) : MonotonicNanos(monotonicNanos)) {
  if (options_.networkLiveIntervalMs <= 0) options_.networkLiveIntervalMs = kDefaultIntervalMs;
  if (options_.maxPayloadBytes <= 0) options_.maxPayloadBytes = kDefaultMaxPayloadBytes;
}

bool WsPayloadLogger::shouldLog(std::string_view direction, std::string_view op) {
  if (op != kThrottledOp) return true;
  const std::int64_t now = clock_();
  std::string key = std::string(direction) + ":" + std::string(op);
  const std::int64_t intervalNs =
      options_.networkLiveIntervalMs > std::numeric_limits<std::int64_t>::max() / 1000000
          ? std::numeric_limits<std::int64_t>::max()
          : options_.networkLiveIntervalMs * 1000000;
  std::lock_guard lock(mutex_);
  auto it = lastLogged_.find(key);
  if (it == lastLogged_.end()) {
    lastLogged_.emplace(std::move(key), now);
    return true;
  }
  if (now - it->second >= intervalNs) {
    it->second = now;
    return true;
  }
  return false;
}

WsPayloadLogger::Cut WsPayloadLogger::truncate(std::string_view text) const {
  Cut cut;
  cut.payloadBytes = text.size();
  const auto limit = static_cast<std::uint64_t>(options_.maxPayloadBytes);
  if (text.size() > limit) {
    cut.text = std::string(text.substr(0, limit));
    cut.loggedBytes = limit;
    cut.truncated = true;
  } else {
    cut.text = std::string(text);
    cut.loggedBytes = text.size();
  }
  return cut;
}

std::optional<std::string> WsPayloadLogger::redactedText(std::string_view text) const {
  nlohmann::json parsed = mx::parseJsonOrDiscarded(text);
  if (parsed.is_discarded()) return std::nullopt;
  // Redacted before cutting, so no cut can leave a secret's start behind; a frame without
  // secrets keeps its own text.
  if (!redactLoggedSecrets(parsed)) return std::string(text);
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void WsPayloadLogger::logInbound(const std::string& sessionId, std::string_view text,
                                 const std::optional<WsEnvelope>& envelope) {
  if (!options_.enabled) return;
  if (!OVLogging::Logger::isEnabled(OVLogging::severityForLevel(kDebug))) return;
  if (!shouldLog("in", envelope ? std::string_view(envelope->op) : std::string_view{})) return;
  std::optional<Cut> cut;
  if (auto redacted = redactedText(text)) cut = truncate(*redacted);
  OVLogging::LogContext context;
  context.sessionId(sessionId);
  if (envelope && !envelope->id.empty()) context.requestId(envelope->id);
  writeRecord(OVLogging::LogBuilder(context, __FILE__, "WsPayloadLogger::logInbound", __LINE__),
              "ws.payload.inbound", "WebSocket frame received", cut, text.size());
}

void WsPayloadLogger::logOutbound(const std::vector<std::string>& sessionIds,
                                  std::string_view text) {
  if (!options_.enabled) return;
  if (!OVLogging::Logger::isEnabled(OVLogging::severityForLevel(kDebug))) return;
  const auto envelope = parseEnvelope(text);
  if (!shouldLog("out", envelope ? std::string_view(envelope->op) : std::string_view{})) return;
  std::optional<Cut> cut;
  if (auto redacted = redactedText(text)) cut = truncate(*redacted);
  OVLogging::LogContext context;
  if (!sessionIds.empty()) context.sessionId(sessionIds.front());
  if (envelope && !envelope->id.empty()) {
    context.requestId(envelope->id);
  } else if (envelope) {
    const auto payload = mx::parseJsonOrDiscarded(envelope->payload);
    if (payload.is_object()) {
      if (auto it = payload.find("requestId");
          it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        context.requestId(it->get<std::string>());
      if (auto it = payload.find("deviceId"); it != payload.end() && it->is_string())
        context.deviceId(it->get<std::string>());
    }
  }
  OVLogging::LogBuilder record(context, __FILE__, "WsPayloadLogger::logOutbound", __LINE__);
  record.group_size = static_cast<std::int32_t>(
      std::min<std::size_t>(sessionIds.size(), std::numeric_limits<std::int32_t>::max()));
  writeRecord(std::move(record), "ws.payload.outbound", "WebSocket push sent", cut, text.size());
}

}  // namespace mx::ws
