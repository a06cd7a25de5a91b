#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>

#include "OVLogger.h"

namespace OVLogging {

// Compact text lines on the standard output, coloured by severity when it is a terminal.
class ConsoleAppender : public Appender {
 public:
  // `stream` defaults to the standard output; colours follow isatty of its descriptor.
  explicit ConsoleAppender(std::FILE* stream = stdout);
  void write(const Record& record) override;
  // Records less severe than this stay off the console (the logger's own filter comes first).
  void setMaxSeverity(Severity severity) { maxSeverity_.store(severity); }

 private:
  std::atomic<Severity> maxSeverity_{Severity::verbose};
  std::mutex mutex_;
  std::FILE* stream_;
  bool colours_;
};

}  // namespace OVLogging
