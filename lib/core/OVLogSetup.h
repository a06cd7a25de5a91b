#pragma once

// Sets logging up once per process: the console and rolling-file appenders on the logger,
// the level from `server.logging.level`, the banner and the first records of the run.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "OVLogging.h"

class OVConfig;

namespace OVLogging {

class LogSession;

struct LoggingOptions {
  LogLevel level = 2;
  bool consoleOutput = true;
  // The console's own level when it is to show less than the file; empty: the same.
  std::optional<LogLevel> consoleLevel;
  bool fileOutput = true;
  const char* fileName = nullptr;  // null: "default.log"
  uint64_t maxFileSize = 0;        // 0: 10 MiB
  int32_t maxFiles = 0;            // 0 or less: 10
};

// Installs the appenders on the logger. Both appenders are made by the first call and kept
// to the end of the process; the first call also fixes the logger's maximum severity.
void setupAppenders(const LoggingOptions& options);

// The level of a `server.logging.level` text, by its first letter: E error, F fatal, I info,
// N off, V trace, W warning; anything else debug.
LogLevel levelFromText(std::string_view text);

// What the start-up options say about logging.
struct ServerLogOptions {
  bool consoleOutput = true;
  std::string sessionIdOption;
  // The console shows warnings and errors only; the file keeps the configured level.
  bool consoleWarningsOnly = false;
  // The demo has no --console-log: its console comes back by leaving out --no-console-log.
  bool hasConsoleOnSwitch = true;
};

inline constexpr std::string_view kProductName = "Marlix";
inline constexpr std::string_view kProductVersion = "0.3.0";
inline constexpr std::string_view kBuildKind = "release";
inline constexpr uint64_t kLogFileMaxSize = 5 * 1024 * 1024;
inline constexpr int32_t kLogFileMaxCount = 1000;

}  // namespace OVLogging

// Prints the banner on `out`, installs the appenders with the configured level, gives the
// default log context the session id and writes the first records of the run.
void initializeLogging(const OVLogging::ServerLogOptions& options,
                       const OVLogging::LogSession& session, const OVConfig& config);
void initializeLogging(const OVLogging::ServerLogOptions& options,
                       const OVLogging::LogSession& session, const OVConfig& config,
                       std::ostream& out);
