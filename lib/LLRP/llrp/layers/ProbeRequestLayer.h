#pragma once

// The target role's answer to probe requests (vector 1): a probe reply with the owner's own
// LLRP identity, unless the request's range, filter or known UIDs leave it out.

#include <functional>
#include <mutex>

#include "LlrpDeviceManager.h"
#include "LlrpHandler.h"

namespace OV::LLRP {

class ProbeRequestHandler : public LlrpHandler {
 public:
  using RequestObserver = std::function<void(const ConnectionInfo&, uint32_t transactionNumber)>;

  explicit ProbeRequestHandler(LlrpDeviceManager& table)
      : LlrpHandler(VECTOR_LLRP_PROBE_REQUEST), table_(table) {}

  void handle(const LlrpLayer& message, const ConnectionInfo& source,
              ILlrpScheduler& scheduler) override;

  // Told of every probe request that reaches the handler, before any filtering.
  void setRequestObserver(RequestObserver observer);

 private:
  LlrpDeviceManager& table_;
  std::mutex observerMutex_;  // guards the function, not its calls
  RequestObserver requestObserver_;
};

}  // namespace OV::LLRP
