#include "CapturedLogLines.h"

namespace mx::test {

CapturedLogLines::CapturedLogLines() {
  OVLogging::Logger::init(OVLogging::Severity::verbose, this)
      .setMaxSeverity(OVLogging::Severity::verbose);
}

CapturedLogLines::~CapturedLogLines() { OVLogging::Logger::get()->removeAppender(this); }

void CapturedLogLines::write(const OVLogging::Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<std::string> CapturedLogLines::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& record : records_) texts.push_back(record.message);
  return texts;
}

std::vector<std::string> CapturedLogLines::take() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& record : records_) texts.push_back(record.message);
  records_.clear();
  return texts;
}

std::vector<OVLogging::Record> CapturedLogLines::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

}  // namespace mx::test
