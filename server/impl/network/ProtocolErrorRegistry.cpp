#include "ProtocolErrorRegistry.h"

#include <algorithm>
#include <tuple>

#include "TimeText.h"

std::string ProtocolErrorRegistry::bindErrorId(uint16_t port) {
  return "bind:" + std::to_string(port);
}

ProtocolErrorRecord ProtocolErrorRegistry::bindFailure(uint16_t port, std::string message,
                                                       std::chrono::system_clock::time_point now) {
  return {bindErrorId(port), "system", std::move(message), formatIso8601Utc(now)};
}

void ProtocolErrorRegistry::recordError(ProtocolErrorRecord record) {
  std::lock_guard lock(mutex_);
  auto [existing, inserted] = errors_.try_emplace(record.id, record);
  if (inserted) return;
  // The timestamp tells when the error was first seen.
  existing->second.protocol = std::move(record.protocol);
  existing->second.message = std::move(record.message);
}

void ProtocolErrorRegistry::clearError(const std::string& id) {
  std::lock_guard lock(mutex_);
  errors_.erase(id);
}

std::vector<ProtocolErrorRecord> ProtocolErrorRegistry::listErrors() const {
  std::lock_guard lock(mutex_);
  std::vector<ProtocolErrorRecord> records;
  records.reserve(errors_.size());
  for (const auto& [id, record] : errors_) records.push_back(record);
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::tie(a.timestamp, a.id) < std::tie(b.timestamp, b.id);
  });
  return records;
}
