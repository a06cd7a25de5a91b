#include "PortConflictRegistry.h"

#include <algorithm>
#include <utility>

#include "OVLogging.h"
#include "TimeText.h"

std::string portProtocolName(uint16_t port) {
  switch (port) {
    case 5568:
      return "sacn";
    case 5569:
      return "llrp";
    case 5683:
      return "sig-net";
    case 6454:
      return "artnet";
    default:
      return "unknown";
  }
}

PortConflictRegistry::PortConflictRegistry(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

void PortConflictRegistry::setConflict(uint16_t port, bool conflicted) {
  std::lock_guard lock(mutex_);
  const auto it = conflicts_.find(port);
  if (conflicted) {
    if (it != conflicts_.end()) return;  // the first time stamp stays
    const std::string protocol = portProtocolName(port);
    OVPLOG_WARNING << "PortConflictRegistry: recorded conflict on port " << port << " (" << protocol
                   << ")";
    conflicts_.emplace(port, PortConflictRecord{"conflict:" + std::to_string(port), port, protocol,
                                                formatIso8601Utc(clock_())});
    return;
  }
  if (it == conflicts_.end()) return;
  conflicts_.erase(it);
  OVPLOG_DEBUG << "PortConflictRegistry: cleared conflict on port " << port;
}

std::vector<PortConflictRecord> PortConflictRegistry::listConflicts() {
  std::lock_guard lock(mutex_);
  std::vector<PortConflictRecord> list;
  list.reserve(conflicts_.size());
  for (const auto& [port, record] : conflicts_) list.push_back(record);
  std::sort(list.begin(), list.end(), [](const PortConflictRecord& a, const PortConflictRecord& b) {
    return a.port < b.port;
  });
  return list;
}
