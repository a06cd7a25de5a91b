#include "ProtocolErrorRegistry.h"

#include <algorithm>
#include <utility>

void ProtocolErrorRegistry::recordError(ProtocolErrorRecord record) {
  std::lock_guard lock(mutex_);
  const auto it = errors_.find(record.id);
  if (it == errors_.end()) {
    std::string id = record.id;
    errors_.emplace(std::move(id), std::move(record));
    return;
  }
  it->second.protocol = std::move(record.protocol);
  it->second.message = std::move(record.message);
}

void ProtocolErrorRegistry::clearError(const std::string& id) {
  std::lock_guard lock(mutex_);
  errors_.erase(id);
}

std::vector<ProtocolErrorRecord> ProtocolErrorRegistry::listErrors() {
  std::lock_guard lock(mutex_);
  std::vector<ProtocolErrorRecord> list;
  list.reserve(errors_.size());
  for (const auto& [id, record] : errors_) list.push_back(record);
  std::sort(list.begin(), list.end(),
            [](const ProtocolErrorRecord& a, const ProtocolErrorRecord& b) {
              return a.timestamp != b.timestamp ? a.timestamp < b.timestamp : a.id < b.id;
            });
  return list;
}
