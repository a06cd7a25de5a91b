#pragma once

// The process-wide logger that every record goes through. Appenders (file, console) are
// installed once at start-up; until then records are built but written nowhere.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace OVLogging {

// Back-end severities: a higher number is less severe; a record passes when its number is
// at most the logger's maximum.
enum class Severity : int {
  none = 0,
  fatal = 1,
  error = 2,
  warning = 3,
  info = 4,
  debug = 5,
  verbose = 6
};

// "FATAL", "ERROR", "WARN", "INFO", "DEBUG", "VERB" or "NONE".
const char* severityName(Severity severity);

using SystemTime = std::chrono::system_clock::time_point;

struct Record {
  Severity severity = Severity::none;
  SystemTime time;
  uint32_t threadId = 0;
  std::string function;  // qualified name, "Class::method"
  int32_t line = 0;
  std::string message;
  // Set only by LogBuilder::message: the message is its JSON line. A plain record's text may
  // hold anything, peers' words included, and is never taken for such a line.
  bool structured = false;
};

class Appender {
 public:
  virtual ~Appender() = default;
  virtual void write(const Record& record) = 0;
};

class Logger {
 public:
  // The installed logger, or null before the first `init`.
  static Logger* get();
  // Creates the logger with its maximum severity on the first call; later calls only add
  // the appender. Appenders must live to the end of the process (or be removed).
  static Logger& init(Severity maxSeverity, Appender* appender);
  // True when a logger exists and lets `severity` through.
  static bool isEnabled(Severity severity);

  Severity maxSeverity() const { return maxSeverity_.load(std::memory_order_relaxed); }
  void setMaxSeverity(Severity severity) { maxSeverity_.store(severity); }
  bool checkSeverity(Severity severity) const {
    return severity != Severity::none && int(severity) <= int(maxSeverity());
  }
  void addAppender(Appender* appender);
  void removeAppender(Appender* appender);
  void write(const Record& record);

 private:
  explicit Logger(Severity maxSeverity) : maxSeverity_(maxSeverity) {}
  std::atomic<Severity> maxSeverity_;
  std::mutex mutex_;
  std::vector<Appender*> appenders_;
};

uint32_t currentThreadId();

}  // namespace OVLogging
