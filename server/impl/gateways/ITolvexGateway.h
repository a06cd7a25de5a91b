#pragma once

// Steers the refresh of one Tolvex node after a write; the address is the node's IPv4 text,
// the key of the Tolvex manager's device table. Nothing is reported back.

#include <cstdint>
#include <string>

class ITolvexGateway {
 public:
  virtual ~ITolvexGateway() = default;
  // That endpoint (one of the node's data kinds) is read at the next refresh pass.
  virtual void requestRefresh(const std::string& ip, uint32_t endpoint) = 0;
  // Pending endpoints, in-flight mark and refresh hold dropped: read at the next pass.
  virtual void resetRefreshState(const std::string& ip) = 0;
  // Not refreshed before now + `durationMs`.
  virtual void holdRefresh(const std::string& ip, int64_t durationMs) = 0;
  virtual void setRefreshPaused(const std::string& ip, bool paused) = 0;
};
