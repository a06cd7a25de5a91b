#pragma once

// The handler of RDM commands carried in LLRP (vector 3). An answer from a target goes to
// the owner's RDM engine (dispatch and stamp) and then to the discovery observer; a request
// to the owner's own target, while the responder is enabled, is answered by the owner's
// local RDM responder for the PIDs an LLRP target serves (NR_UNKNOWN_PID for the others)
// and the answer is sent back to the response group. Requests addressed to another target's
// CID are left to that target.
//
// The reply buffer is reused for every request: the handler runs under its port's intake
// lock, which keeps a second datagram out until the reply has left.

#include <atomic>
#include <functional>

#include "IStatisticsReporter.h"
#include "LlrpDeviceManager.h"
#include "LlrpHandler.h"
#include "RdmFrame.h"

class RdmControllerManager;

namespace OV::LLRP {

class RdmCommandHandler : public LlrpHandler {
 public:
  using ResponderEnabled = std::function<bool()>;

  // `responderEnabled` is asked for every request; empty: the process configuration's
  // `protocols.llrp.responder.enabled`.
  explicit RdmCommandHandler(LlrpDeviceManager& table, ResponderEnabled responderEnabled = {});

  void handle(const LlrpLayer& message, const ConnectionInfo& source,
              ILlrpScheduler& scheduler) override;

  // The engine answers are handed to and whose responder answers requests; none: every RDM
  // command is ignored.
  void setRdmControllerManager(RdmControllerManager* manager) { manager_.store(manager); }
  RdmControllerManager* rdmControllerManager() const { return manager_.load(); }
  void setDiscoveryObserver(ILlrpDiscoveryObserver* observer) { observer_.store(observer); }
  void setStatisticsReporter(IStatisticsReporter* reporter) { reporter_.store(reporter); }
  void setResponderEnabled(ResponderEnabled responderEnabled);

 private:
  bool responderEnabled();

  LlrpDeviceManager& table_;
  std::atomic<RdmControllerManager*> manager_{nullptr};
  std::atomic<ILlrpDiscoveryObserver*> observer_{nullptr};
  std::atomic<IStatisticsReporter*> reporter_{nullptr};
  ResponderEnabled responderEnabled_;
  RdmFrame reply_;
};

}  // namespace OV::LLRP
