#include "ProbeRequestLayer.h"

#include <algorithm>
#include <memory>
#include <random>

#include "OVLogging.h"
#include "RdmFrame.h"

namespace OV::LLRP {

void ProbeRequestHandler::setRequestObserver(RequestObserver observer) {
  std::lock_guard lock(observerMutex_);
  requestObserver_ = std::move(observer);
}

void ProbeRequestHandler::handle(const LlrpLayer& message, const ConnectionInfo& source,
                                 ILlrpScheduler& scheduler) {
  const std::span<const uint8_t> bytes = message.bytes();
  RequestObserver observer;
  {
    std::lock_guard lock(observerMutex_);
    observer = requestObserver_;
  }
  if (observer) observer(source, message.transactionNumber());

  if (bytes.size() < PROBE_REQUEST_LENGTH) {
    OVLOG(3)
        .event("protocol.llrp.probe")
        .metadata("srcIp", source.sourceIp)
        .metadata("len", uint32_t(bytes.size()))
        .message("LLRP: dropping short probe request");
    return;
  }

  const LlrpLocalDeviceInfo local = table_.copyLocalDevice();
  const RdmUid lower = readRdmUid(bytes, OFFSET_LOWER_UID);
  const RdmUid upper = readRdmUid(bytes, OFFSET_UPPER_UID);
  if (local.uid < lower || local.uid > upper) return;

  const uint16_t filter = readLlrpUint16(bytes, OFFSET_FILTER);
  if ((filter & LLRP_FILTER_CLIENT_CONN_INACTIVE) && local.identify) return;
  if ((filter & LLRP_FILTER_BROKERS_ONLY) && !local.broker) return;

  // Known UIDs: as many whole entries as the LLRP length states and the bytes hold.
  const uint32_t llrpLength = message.llrpLength();
  if (llrpLength > PROBE_REQUEST_LLRP_LENGTH) {
    const size_t stated = (llrpLength - PROBE_REQUEST_LLRP_LENGTH) / KNOWN_UID_SIZE;
    const size_t present = (bytes.size() - OFFSET_KNOWN_UIDS) / KNOWN_UID_SIZE;
    const size_t count = std::min(stated, present);
    for (size_t i = 0; i < count; ++i) {
      if (readRdmUid(bytes, OFFSET_KNOWN_UIDS + KNOWN_UID_SIZE * i) == local.uid) return;
    }
  }

  // A request this host sent itself.
  if (!local.ipv4.isEmpty() && local.ipv4 == source.sourceIp) return;

  std::array<uint8_t, PROBE_REPLY_LENGTH> reply{};
  const LlrpHeaderFields header{local.cid, message.senderCid(), message.transactionNumber()};
  const ProbeReplyFields fields{local.uid, local.hardwareAddress, local.componentType};
  writeProbeReply(reply, header, fields);
  {
    std::lock_guard lock(backoffMutex_);
    if (backoffMicros_ > 0) return queueReply(message.senderCid(), reply);
  }
  scheduler.sendToResponseGroup(reply);
}

void ProbeRequestHandler::setReplyBackoff(int64_t maxMicros, Clock clock, Random random) {
  if (!random) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    random = [engine](int64_t maximum) {
      return std::uniform_int_distribution<int64_t>(0, maximum)(*engine);
    };
  }
  std::lock_guard lock(backoffMutex_);
  backoffMicros_ = clock ? std::max<int64_t>(maxMicros, 0) : 0;
  clock_ = std::move(clock);
  random_ = std::move(random);
}

// Called with the back-off mutex held.
void ProbeRequestHandler::queueReply(const AcnCid& manager,
                                     const std::array<uint8_t, PROBE_REPLY_LENGTH>& reply) {
  for (WaitingReply& waiting : waiting_) {
    if (waiting.manager != manager) continue;
    waiting.bytes = reply;
    return;
  }
  if (waiting_.size() >= kMaxWaitingReplies) return;
  waiting_.push_back({clock_() + random_(backoffMicros_), manager, reply});
}

void ProbeRequestHandler::sendDueReplies(ILlrpScheduler& scheduler) {
  std::vector<WaitingReply> due;
  {
    std::lock_guard lock(backoffMutex_);
    if (waiting_.empty()) return;
    const int64_t now = clock_();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->dueMicros <= now) {
        due.push_back(*it);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const WaitingReply& reply : due) scheduler.sendToResponseGroup(reply.bytes);
}

size_t ProbeRequestHandler::waitingReplyCount() {
  std::lock_guard lock(backoffMutex_);
  return waiting_.size();
}

}  // namespace OV::LLRP
