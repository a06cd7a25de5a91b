#pragma once

// Collects the log records written while it lives, from any thread, for tests that check
// log lines. Lets every severity through while it lives; on destruction it leaves the
// logger as it found it.

#include <mutex>
#include <string>
#include <vector>

#include "OVLogger.h"

namespace mx::test {

class CapturedLogLines : public OVLogging::Appender {
 public:
  CapturedLogLines();
  ~CapturedLogLines() override;
  CapturedLogLines(const CapturedLogLines&) = delete;
  CapturedLogLines& operator=(const CapturedLogLines&) = delete;

  void write(const OVLogging::Record& record) override;

  std::vector<OVLogging::Record> records() const;
  // Message texts in order: all of them, those written by `function` ("Class::method"), or
  // those that hold `needle`.
  std::vector<std::string> messages() const;
  std::vector<std::string> messagesOf(const std::string& function) const;
  std::vector<std::string> linesWith(const std::string& needle) const;
  // The message texts so far, which are then forgotten.
  std::vector<std::string> take();

 private:
  mutable std::mutex mutex_;
  std::vector<OVLogging::Record> records_;
  OVLogging::Severity previousMaxSeverity_;
};

}  // namespace mx::test
