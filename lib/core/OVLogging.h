#pragma once

// Structured log records: one JSON object per record, built on the stack at the log site.
//
//   OVLOG(3).event("network.socket.send_error").metadata("port", port).message("Send failed");
//
// Plain text records (severity, function, free text) go straight to the logger:
//
//   OVPLOG_INFO << "Packet capture configured: " << state;

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "IPv4.h"
#include "OVLogger.h"
#include "RdmParameterId.h"
#include "RdmUid.h"

namespace OVLogging {

// 0 trace, 1 debug, 2 info, 3 warning, 4 error, 5 fatal, 6 off.
using LogLevel = int32_t;

Severity severityForLevel(LogLevel level);

// "Class::method" from a g++ __PRETTY_FUNCTION__: return type and parameter list dropped,
// lambdas written as "::<lambda>::operator ()".
std::string qualifiedFunctionName(std::string_view prettyFunction);

// Escapes a string value for a JSON line: backslash, quote, \n \r \t, and every other byte
// below 0x20 as \u00XX; valid UTF-8 is kept and each byte that is not part of it becomes
// U+FFFD, so every line parses as JSON.
void appendJsonEscaped(std::string& out, std::string_view text);
std::string jsonEscape(std::string_view text);

// Local time "2025-03-14T09:26:53.048".
std::string formatIsoTimestamp(SystemTime time);

// 64-bit FNV-1a over the four bytes of the thread id, least significant first.
int64_t threadHash(uint32_t threadId);

using MetadataList = std::vector<std::pair<std::string, std::string>>;

// Fields whose names the setters take carry a trailing underscore.
class LogContext {
 public:
  std::optional<std::string> request_id;
  std::optional<std::string> event_;
  std::optional<std::string> origin_;
  std::optional<std::string> session_id;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
  std::optional<std::string> device_ip;
  std::optional<std::string> status_;
  MetadataList metadata;

  // Setters mark the field present, also for an empty text.
  LogContext& requestId(std::string value);
  LogContext& event(std::string value);
  LogContext& origin(std::string value);
  LogContext& sessionId(std::string value);
  LogContext& userId(std::string value);
  LogContext& deviceId(std::string value);
  LogContext& deviceIp(std::string value);
  LogContext& status(std::string value);

  // Installs `context` as the calling thread's scoped context; returns the one it replaced.
  static std::optional<LogContext> exchangeThreadContext(std::optional<LogContext> context);
  // The process default context overlaid with the calling thread's scoped context.
  static LogContext fromEffective();

  // Overlays `other`: its present texts win, its non-empty-keyed pairs are appended.
  void overlay(const LogContext& other);
};

// The process default context: empty until start-up gives it the session id.
LogContext& defaultContext();

class ScopedLogContext {
 public:
  explicit ScopedLogContext(LogContext context);
  ~ScopedLogContext();
  ScopedLogContext(const ScopedLogContext&) = delete;
  ScopedLogContext& operator=(const ScopedLogContext&) = delete;

 private:
  std::optional<LogContext> previous_;
};

class LogBuilder {
 public:
  LogBuilder(const char* file, const char* function, int32_t line);
  LogBuilder(const LogContext& context, const char* file, const char* function, int32_t line);

  LogContext context;
  const char* file;
  const char* function;
  int32_t line;
  LogLevel level = 2;

  std::optional<std::string> event_;
  std::optional<std::string> origin_;
  std::optional<std::string> request_id;
  std::optional<std::string> session_id;
  std::optional<std::string> device_id;
  std::optional<std::string> device_ip;
  std::optional<std::string> command_id;
  std::optional<std::string> property_;
  std::optional<std::string> status_;
  std::optional<std::string> error_message;
  std::optional<std::string> payload_;

  std::optional<int64_t> duration_ms;
  std::optional<int64_t> timeout_ms;
  std::optional<int32_t> group_size;
  std::optional<uint64_t> payload_bytes;
  std::optional<uint64_t> payload_logged_bytes;
  std::optional<bool> payload_truncated;

  MetadataList metadata_;

  LogBuilder& withLevel(LogLevel value) {
    level = value;
    return *this;
  }
  LogBuilder& event(std::string value);
  LogBuilder& origin(std::string value);
  LogBuilder& requestId(std::string value);
  LogBuilder& sessionId(std::string value);
  LogBuilder& deviceId(std::string value);
  LogBuilder& deviceIp(std::string value);
  LogBuilder& property(std::string value);
  LogBuilder& error(std::string value);
  LogBuilder& payload(std::string value);
  // 0 requested, 1 succeeded, 2 failed, 3 rejected, 4 fallback, 5 timeout, else unknown.
  LogBuilder& status(int outcome);

  LogBuilder& metadata(std::string key, std::string value);
  LogBuilder& metadata(std::string key, std::string_view value);
  LogBuilder& metadata(std::string key, const char* value);
  LogBuilder& metadata(std::string key, int32_t value);
  LogBuilder& metadata(std::string key, uint16_t value);
  LogBuilder& metadata(std::string key, uint32_t value);
  LogBuilder& metadata(std::string key, long value);
  LogBuilder& metadata(std::string key, long long value);
  // Six significant digits, as a text stream writes a double by default (2.0 gives "2").
  LogBuilder& metadata(std::string key, double value);
  LogBuilder& metadata(std::string key, unsigned long value);
  LogBuilder& metadata(std::string key, unsigned long long value);
  LogBuilder& metadata(std::string key, bool value);
  LogBuilder& metadata(std::string key, char value);
  LogBuilder& metadata(std::string key, IPv4 value);
  LogBuilder& metadata(std::string key, const RdmUid& value);
  LogBuilder& metadata(std::string key, rdm::RDMParameterID value);
  LogBuilder& metadata(std::string key, const std::array<uint8_t, 16>& cid);

  // The merged default, scoped and own contexts.
  LogContext effectiveContext() const;
  // The JSON line this record writes (without the line end).
  std::string buildLine(std::string_view message) const;
  // Emits the record once; an empty text writes no "message" member.
  void message(std::string_view text);
};

// "CID{0123-45-67-89-abcdef}": bytes in lower-case hex without leading zeros.
std::string cidToLogText(const std::array<uint8_t, 16>& cid);

// Byte dump for plain records: two hex digits a byte, `separator` between bytes and
// `lineSeparator` after every `perLine`-th byte (0: never).
struct HexDump {
  std::span<const uint8_t> bytes;
  std::string_view separator;
  std::string_view lineSeparator;
  size_t perLine;
};
inline HexDump writeHexDump(std::span<const uint8_t> bytes, std::string_view separator = " ",
                            std::string_view lineSeparator = "  ", size_t perLine = 8) {
  return HexDump{bytes, separator, lineSeparator, perLine};
}
std::ostream& operator<<(std::ostream& os, const HexDump& dump);

// A plain text record, written when it goes out of scope.
class PlainRecord {
 public:
  PlainRecord(Severity severity, const char* function, int32_t line);
  ~PlainRecord();
  PlainRecord(const PlainRecord&) = delete;
  PlainRecord& operator=(const PlainRecord&) = delete;
  std::ostream& stream() { return stream_; }

 private:
  Severity severity_;
  const char* function_;
  int32_t line_;
  std::ostringstream stream_;
};

}  // namespace OVLogging

#define OVLOG(lvl) OVLogging::LogBuilder(__FILE__, __PRETTY_FUNCTION__, __LINE__).withLevel(lvl)
#define OVLOG_CTX(ctx, lvl) \
  OVLogging::LogBuilder((ctx), __FILE__, __PRETTY_FUNCTION__, __LINE__).withLevel(lvl)

#define OVPLOG(sev)                         \
  if (!OVLogging::Logger::isEnabled(sev)) { \
  } else                                    \
    OVLogging::PlainRecord(sev, __PRETTY_FUNCTION__, __LINE__).stream()
#define OVPLOG_VERBOSE OVPLOG(OVLogging::Severity::verbose)
#define OVPLOG_DEBUG OVPLOG(OVLogging::Severity::debug)
#define OVPLOG_INFO OVPLOG(OVLogging::Severity::info)
#define OVPLOG_WARNING OVPLOG(OVLogging::Severity::warning)
#define OVPLOG_ERROR OVPLOG(OVLogging::Severity::error)
#define OVPLOG_FATAL OVPLOG(OVLogging::Severity::fatal)
