#include "PortConflictRegistry.h"

#include <algorithm>

#include "ArtNetPacketLayout.h"
#include "LlrpMessage.h"
#include "OVLogging.h"
#include "ParsedPacket.h"
#include "SacnPacket.h"
#include "TimeText.h"

PortConflictRegistry::PortConflictRegistry(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::string PortConflictRegistry::protocolName(uint16_t port) {
  switch (port) {
    case sacn::ACN_SDT_MULTICAST_PORT:
      return "sacn";
    case OV::LLRP::LLRP_PORT:
      return "llrp";
    case signet::kSignetPort:
      return "sig-net";
    case artnet::ARTNET_PORT:
      return "artnet";
    default:
      return "unknown";
  }
}

void PortConflictRegistry::setConflict(uint16_t port, bool conflicted) {
  std::lock_guard lock(mutex_);
  auto existing = conflicts_.find(port);
  if (conflicted) {
    // The first sighting's time stays.
    if (existing != conflicts_.end()) return;
    PortConflictRecord record{"conflict:" + std::to_string(port), port, protocolName(port),
                              formatIso8601Utc(clock_())};
    OVPLOG_WARNING << "PortConflictRegistry: recorded conflict on port " << port << " ("
                   << record.protocol << ")";
    conflicts_.emplace(port, std::move(record));
    return;
  }
  if (existing == conflicts_.end()) return;
  conflicts_.erase(existing);
  OVPLOG_DEBUG << "PortConflictRegistry: cleared conflict on port " << port;
}

std::vector<PortConflictRecord> PortConflictRegistry::listConflicts() const {
  std::lock_guard lock(mutex_);
  std::vector<PortConflictRecord> records;
  records.reserve(conflicts_.size());
  for (const auto& [port, record] : conflicts_) records.push_back(record);
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.port < b.port; });
  return records;
}
