#pragma once

// Thread-safe: one mutex serialises the operations.

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "IPortConflictRegistry.h"

// "sacn", "llrp", "sig-net", "artnet" for the server's own ports, else "unknown".
std::string portProtocolName(uint16_t port);

class PortConflictRegistry : public IPortConflictRegistry {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit PortConflictRegistry(Clock clock = {});

  void setConflict(uint16_t port, bool conflicted) override;
  std::vector<PortConflictRecord> listConflicts() override;

 private:
  Clock clock_;
  std::mutex mutex_;
  std::unordered_map<uint16_t, PortConflictRecord> conflicts_;
};
