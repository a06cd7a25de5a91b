#pragma once

// The manager role's intake of probe replies (vector 2): each creates or refreshes the
// target's record in the table, then tells the discovery observer and, for a new target or
// a changed unified model, the table's change callback.

#include <atomic>

#include "IStatisticsReporter.h"
#include "LlrpDeviceManager.h"
#include "LlrpHandler.h"
#include "LogRateLimiter.h"
#include "OVSystemTimeInterface.h"

namespace OV::LLRP {

class ProbeReplyHandler : public LlrpHandler {
 public:
  ProbeReplyHandler(LlrpDeviceManager& table, OVSystemTimeInterface& clock)
      : LlrpHandler(VECTOR_LLRP_PROBE_REPLY), table_(table), clock_(clock) {}

  void handle(const LlrpLayer& message, const ConnectionInfo& source,
              ILlrpScheduler& scheduler) override;

  void setDiscoveryObserver(ILlrpDiscoveryObserver* observer) { observer_.store(observer); }
  void setStatisticsReporter(IStatisticsReporter* reporter) { reporter_.store(reporter); }

 private:
  LlrpDeviceManager& table_;
  OVSystemTimeInterface& clock_;
  std::atomic<ILlrpDiscoveryObserver*> observer_{nullptr};
  std::atomic<IStatisticsReporter*> reporter_{nullptr};
  // Anyone can send malformed replies at any rate.
  LogRateLimiter malformed_;
};

}  // namespace OV::LLRP
