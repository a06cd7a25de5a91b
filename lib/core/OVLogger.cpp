/*
 * Keeps the single process-wide logger and hands each record to its appenders. init() publishes
 * the logger through an atomic pointer, so get() takes no lock, and write() tests the severity
 * before it takes the logger's mutex.
 */
#include "OVLogger.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace OVLogging {

namespace {
std::atomic<Logger*> installedLogger{nullptr};
std::mutex initMutex;
}  // namespace

const char* severityName(Severity severity) {
  switch (severity) {
    case Severity::fatal:
      return "FATAL";
    case Severity::error:
      return "ERROR";
    case Severity::warning:
      return "WARN";
    case Severity::info:
      return "INFO";
    case Severity::debug:
      return "DEBUG";
    case Severity::verbose:
      return "VERB";
    case Severity::none:
      break;
  }
  return "NONE";
}

Logger* Logger::get() { return installedLogger.load(std::memory_order_acquire); }

Logger& Logger::init(Severity maxSeverity, Appender* appender) {
  std::lock_guard lock(initMutex);
  // initMutex keeps two threads from both creating a logger. The release store below pairs with
  // the acquire in get(): whoever sees the pointer sees a finished object.
  Logger* logger = installedLogger.load();
  if (logger == nullptr) {
    // Lives to process end: records may be written from static destructors.
    logger = new Logger(maxSeverity);
    installedLogger.store(logger, std::memory_order_release);
  }
  if (appender != nullptr) logger->addAppender(appender);
  return *logger;
}

bool Logger::isEnabled(Severity severity) {
  Logger* logger = get();
  return logger != nullptr && logger->checkSeverity(severity);
}

void Logger::addAppender(Appender* appender) {
  std::lock_guard lock(mutex_);
  // A second entry for the same appender would write each record twice.
  if (std::find(appenders_.begin(), appenders_.end(), appender) == appenders_.end())
    appenders_.push_back(appender);
}

void Logger::removeAppender(Appender* appender) {
  std::lock_guard lock(mutex_);
  std::erase(appenders_, appender);
}

void Logger::write(const Record& record) {
  if (!checkSeverity(record.severity)) return;
  // Held while the appenders run, so records do not interleave; an appender must therefore not log
  // from its own write().
  std::lock_guard lock(mutex_);
  for (Appender* appender : appenders_) appender->write(record);
}

uint32_t currentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace OVLogging
