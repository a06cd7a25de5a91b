#pragma once

// The server's UDP ports that another program holds too. Thread-safe: the socket layer writes
// from its threads, the live-data publisher reads from its own.

#include <cstdint>
#include <string>
#include <vector>

struct PortConflictRecord {
  std::string id;  // "conflict:" + port
  uint16_t port = 0;
  std::string protocol;   // "artnet", "sacn", "llrp", "sig-net" or "unknown"
  std::string timestamp;  // UTC "%Y-%m-%dT%H:%M:%SZ", when first recorded
  bool operator==(const PortConflictRecord&) const = default;
};

class IPortConflictRegistry {
 public:
  virtual ~IPortConflictRegistry() = default;
  virtual void setConflict(uint16_t port, bool conflicted) = 0;
  // Sorted by port.
  virtual std::vector<PortConflictRecord> listConflicts() const = 0;
};
