#pragma once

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

 private:
  std::mutex mutex_;
  std::FILE* stream_;
  bool colours_;
};

}  // namespace OVLogging
