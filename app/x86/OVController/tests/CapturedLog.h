#pragma once

// Collects every log record, from any thread, while it is alive.

#include <mutex>
#include <string>
#include <vector>

#include "OVLogger.h"

namespace testpeer {

class CapturedLog : public OVLogging::Appender {
 public:
  CapturedLog() {
    OVLogging::Logger::init(OVLogging::Severity::verbose, this)
        .setMaxSeverity(OVLogging::Severity::verbose);
  }
  ~CapturedLog() override { OVLogging::Logger::get()->removeAppender(this); }

  void write(const OVLogging::Record& record) override {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
  }
  std::vector<OVLogging::Record> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return records;
  }
  // Messages of the records whose text holds `needle`.
  std::vector<std::string> linesWith(const std::string& needle) {
    std::vector<std::string> lines;
    for (const auto& record : snapshot()) {
      if (record.message.find(needle) != std::string::npos) lines.push_back(record.message);
    }
    return lines;
  }

 private:
  std::mutex mutex;
  std::vector<OVLogging::Record> records;
};

}  // namespace testpeer
