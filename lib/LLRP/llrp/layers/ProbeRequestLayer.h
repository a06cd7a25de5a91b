#pragma once

// The target role's answer to probe requests (vector 1): a probe reply with the owner's own
// LLRP identity, unless the request's range, filter or known UIDs leave it out.
//
// With a back-off set, as E1.33 has targets do, a reply waits a random time of 0 to the
// back-off before it leaves (sendDueReplies, from the owner's tick), so that the replies of
// many targets to one probe spread out. One reply waits per requesting manager (a newer
// request from it takes the waiting reply's place and keeps its time), at most
// kMaxWaitingReplies in all.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "LlrpDeviceManager.h"
#include "LlrpHandler.h"

namespace OV::LLRP {

class ProbeRequestHandler : public LlrpHandler {
 public:
  using RequestObserver = std::function<void(const ConnectionInfo&, uint32_t transactionNumber)>;
  // Microseconds of the owner's clock.
  using Clock = std::function<int64_t()>;
  // A uniformly drawn number from 0 to `maximum`.
  using Random = std::function<int64_t(int64_t maximum)>;
  // E1.33's LLRP_MAX_BACKOFF.
  static constexpr int64_t kStandardBackoffMicros = 1'500'000;
  static constexpr size_t kMaxWaitingReplies = 16;

  explicit ProbeRequestHandler(LlrpDeviceManager& table)
      : LlrpHandler(VECTOR_LLRP_PROBE_REQUEST), table_(table) {}

  void handle(const LlrpLayer& message, const ConnectionInfo& source,
              ILlrpScheduler& scheduler) override;

  // Told of every probe request that reaches the handler, before any filtering.
  void setRequestObserver(RequestObserver observer);

  // 0 (the default): replies leave at once. `random` empty: a generator of the handler's own.
  void setReplyBackoff(int64_t maxMicros, Clock clock, Random random = {});
  // Sends the waiting replies that are due.
  void sendDueReplies(ILlrpScheduler& scheduler);
  size_t waitingReplyCount();

 private:
  struct WaitingReply {
    int64_t dueMicros = 0;
    AcnCid manager{};
    std::array<uint8_t, PROBE_REPLY_LENGTH> bytes{};
  };
  void queueReply(const AcnCid& manager, const std::array<uint8_t, PROBE_REPLY_LENGTH>& reply);

  LlrpDeviceManager& table_;
  std::mutex observerMutex_;  // guards the function, not its calls
  RequestObserver requestObserver_;
  std::mutex backoffMutex_;  // the back-off settings and the waiting replies
  int64_t backoffMicros_ = 0;
  Clock clock_;
  Random random_;
  std::vector<WaitingReply> waiting_;
};

}  // namespace OV::LLRP
