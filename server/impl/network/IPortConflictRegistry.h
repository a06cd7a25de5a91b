#pragma once

// The UDP ports the socket layer reports as shared with another program, one entry per port.

#include <cstdint>
#include <string>
#include <vector>

struct PortConflictRecord {
  std::string id;
  uint16_t port = 0;
  std::string protocol;
  std::string timestamp;
  bool operator==(const PortConflictRecord&) const = default;
};

class IPortConflictRegistry {
 public:
  virtual ~IPortConflictRegistry() = default;
  virtual void setConflict(uint16_t port, bool conflicted) = 0;
  // Sorted by port.
  virtual std::vector<PortConflictRecord> listConflicts() = 0;
};
