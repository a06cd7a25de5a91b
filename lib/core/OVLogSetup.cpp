/*
 * Connects the start-up options, the session record and the configuration to the logger.
 * initializeLogging prints the banner and turns its inputs into a LoggingOptions, from which
 * setupAppenders installs the appenders. The session id then goes into the default context before
 * the first records are written, so that those records carry it.
 */
#include "OVLogSetup.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>

#include "ConsoleAppender.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "RollingFileAppender.h"
#include "WritablePaths.h"

namespace OVLogging {

void setupAppenders(const LoggingOptions& options) {
  static std::once_flag created;
  static ConsoleAppender* console = nullptr;
  static RollingFileAppender* file = nullptr;
  // Later calls keep the first file name, size and count; only the console's severity below is
  // applied anew.
  std::call_once(created, [&options] {
    // Never destroyed: records may be written from static destructors.
    console = new ConsoleAppender();
    file = new RollingFileAppender(options.fileName ? options.fileName : "default.log",
                                   options.maxFileSize, options.maxFiles);
  });

  const Severity severity = severityForLevel(options.level);
  // verbose is the widest maximum, so the console then shows whatever the logger lets through.
  const Severity consoleSeverity =
      options.consoleLevel ? severityForLevel(*options.consoleLevel) : Severity::verbose;
  console->setMaxSeverity(consoleSeverity);
  if (options.consoleOutput && options.fileOutput) {
    Logger::init(severity, console).addAppender(file);
  } else if (options.consoleOutput) {
    Logger::init(severity, console);
  } else if (options.fileOutput) {
    Logger::init(severity, file);
  } else {
    // When this call creates the logger, a maximum of none stops every record, as the lowest real
    // severity number is 1.
    Logger::init(Severity::none, console);
  }
}

LogLevel levelFromText(std::string_view text) {
  // front() needs a non-empty text, so this test comes first.
  if (text.empty()) return 1;
  // The cast keeps negative char values away from toupper, which is undefined for them. "warn" and
  // "W" both give 3, while " info" with its leading blank gives 1.
  switch (std::toupper(static_cast<unsigned char>(text.front()))) {
    case 'E':
      return 4;
    case 'F':
      return 5;
    case 'I':
      return 2;
    case 'N':
      return 6;
    case 'V':
      return 0;
    case 'W':
      return 3;
    default:
      return 1;
  }
}

}  // namespace OVLogging

void initializeLogging(const OVLogging::ServerLogOptions& options,
                       const OVLogging::LogSession& session, const OVConfig& config) {
  initializeLogging(options, session, config, std::cout);
}

void initializeLogging(const OVLogging::ServerLogOptions& options,
                       const OVLogging::LogSession& session, const OVConfig& config,
                       std::ostream& out) {
  using namespace OVLogging;
  // Must outlive setupAppenders: logging.fileName points into this string.
  const std::string path = session.logFilePath().string();
  // The hint names the switch that changes what the line reports.
  out << kProductName << " Server v" << kProductVersion << " (" << kBuildKind << ") Logging to "
      << (!options.consoleOutput        ? ""
          : options.consoleWarningsOnly ? "stdout (warnings and errors) and "
                                        : "stdout and ")
      << path
      << (options.consoleOutput        ? " (try --no-console-log to change)"
          : options.hasConsoleOnSwitch ? " (try --console-log to change)"
                                       : " (start without --no-console-log to change)")
      << std::endl;

  LoggingOptions logging;
  logging.level = levelFromText(config.getLoggingLevel());
  logging.consoleOutput = options.consoleOutput;
  // A stricter configured level stays stricter on the console too.
  constexpr LogLevel kWarning = 3;
  // Higher levels are stricter: a configured 1 becomes 3 on the console, while 4 stays 4.
  if (options.consoleWarningsOnly) logging.consoleLevel = std::max(logging.level, kWarning);
  logging.fileOutput = true;
  logging.fileName = path.c_str();
  logging.maxFileSize = kLogFileMaxSize;
  logging.maxFiles = kLogFileMaxCount;
  setupAppenders(logging);

  LogContext context;
  context.sessionId(session.sessionId());
  // The default context has no lock, so this belongs before other threads start to log.
  defaultContext() = std::move(context);

  // The option is only reported here; the id in use comes from `session`.
  if (!options.sessionIdOption.empty()) {
    OVLOG(2).metadata("sessionId", options.sessionIdOption).message("Custom session ID set");
  }
  OVLOG(2)
      .metadata("version", std::string(kProductVersion))
      .metadata("logging", options.consoleOutput ? "console" : "file-only")
      .metadata("sessionId", session.sessionId())
      .message("Server starting");
  OVLOG(2).metadata("path", resolveWritableRoot().string()).message("Writable root resolved");
}
