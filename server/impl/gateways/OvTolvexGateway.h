#pragma once

// The Tolvex gateway over the controller's Tolvex manager, which takes its own mutex.

#include "ITolvexGateway.h"

class OVController;

class OvTolvexGateway : public ITolvexGateway {
 public:
  // Throws std::invalid_argument on a null controller.
  explicit OvTolvexGateway(OVController* controller);

  // An endpoint outside the node's data kinds is ignored.
  void requestRefresh(const std::string& ip, uint32_t endpoint) override;
  void resetRefreshState(const std::string& ip) override;
  void holdRefresh(const std::string& ip, int64_t durationMs) override;
  void setRefreshPaused(const std::string& ip, bool paused) override;

 private:
  OVController* controller_;
};
