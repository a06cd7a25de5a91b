#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "IPortConflictRegistry.h"

class PortConflictRegistry : public IPortConflictRegistry {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Empty clock: the system clock.
  explicit PortConflictRegistry(Clock clock = {});

  void setConflict(uint16_t port, bool conflicted) override;
  std::vector<PortConflictRecord> listConflicts() const override;

  // The protocol the server runs on a UDP port, as the conflict names it.
  static std::string protocolName(uint16_t port);

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<uint16_t, PortConflictRecord> conflicts_;
};
