#pragma once

// Collects the log records written while it lives (from any thread), for tests that check
// log lines. Lets every severity through.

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
  // The message texts collected so far; `take` also forgets them.
  std::vector<std::string> messages() const;
  std::vector<std::string> take();
  std::vector<OVLogging::Record> records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<OVLogging::Record> records_;
};

}  // namespace mx::test
