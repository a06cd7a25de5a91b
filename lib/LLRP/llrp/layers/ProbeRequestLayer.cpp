#include "ProbeRequestLayer.h"

#include <algorithm>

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
  scheduler.sendToResponseGroup(writeProbeReply(reply, header, fields));
}

}  // namespace OV::LLRP
