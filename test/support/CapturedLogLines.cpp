#include "CapturedLogLines.h"

#include <utility>

namespace mx::test {

namespace {

template <class Keep>
std::vector<std::string> messagesWhere(const std::vector<OVLogging::Record>& records, Keep keep) {
  std::vector<std::string> texts;
  for (const auto& record : records) {
    if (keep(record)) texts.push_back(record.message);
  }
  return texts;
}

bool any(const OVLogging::Record&) { return true; }

}  // namespace

CapturedLogLines::CapturedLogLines() {
  OVLogging::Logger& logger = OVLogging::Logger::init(OVLogging::Severity::verbose, this);
  previousMaxSeverity_ = logger.maxSeverity();
  logger.setMaxSeverity(OVLogging::Severity::verbose);
}

CapturedLogLines::~CapturedLogLines() {
  OVLogging::Logger* logger = OVLogging::Logger::get();
  logger->removeAppender(this);
  logger->setMaxSeverity(previousMaxSeverity_);
}

void CapturedLogLines::write(const OVLogging::Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<OVLogging::Record> CapturedLogLines::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CapturedLogLines::messages() const {
  return messagesWhere(records(), any);
}

std::vector<std::string> CapturedLogLines::messagesOf(const std::string& function) const {
  return messagesWhere(
      records(), [&](const OVLogging::Record& record) { return record.function == function; });
}

std::vector<std::string> CapturedLogLines::linesWith(const std::string& needle) const {
  return messagesWhere(records(), [&](const OVLogging::Record& record) {
    return record.message.find(needle) != std::string::npos;
  });
}

std::vector<std::string> CapturedLogLines::take() {
  std::vector<OVLogging::Record> taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::exchange(records_, {});
  }
  return messagesWhere(taken, any);
}

}  // namespace mx::test
