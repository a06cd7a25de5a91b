#include "ProbeReplyLayer.h"

#include <algorithm>

#include "OVLogging.h"
#include "RdmFrame.h"

namespace OV::LLRP {

void ProbeReplyHandler::handle(const LlrpLayer& message, const ConnectionInfo& source,
                               ILlrpScheduler&) {
  if (IStatisticsReporter* reporter = reporter_.load()) reporter->recordPollReceived("LLRP");
  const std::span<const uint8_t> bytes = message.bytes();
  const auto drop = [&](const char* text) {
    if (const auto heldBack = malformed_.admit()) {
      OVLOG(3)
          .event("protocol.llrp.probe")
          .metadata("srcIp", source.sourceIp)
          .metadata("len", uint32_t(bytes.size()))
          .metadata("suppressed", *heldBack)
          .message(text);
    }
  };
  if (bytes.size() < PROBE_REPLY_LENGTH) return drop("LLRP: dropping short probe reply");
  if (!isProbeReply(message) || !isWellFormedProbeReply(bytes))
    return drop("LLRP: dropping malformed probe reply");
  // Replies go to a multicast group every manager on the link hears: only those to our
  // probes are ours.
  if (!isAddressedTo(message.destinationCid(), table_.copyLocalDevice().cid)) return;

  const RdmUid uid = readRdmUid(bytes, OFFSET_TARGET_UID);
  LlrpRemoteDevice* record = nullptr;
  bool isNew = false;
  {
    auto lock = table_.lock();
    record = table_.getOrInsertRemoteDevice(uid, isNew);
    if (record == nullptr) {
      // Full (or out of memory): the table logs it, a full table rate-limited.
      return;
    }
    record->uid = uid;
    std::copy_n(bytes.begin() + OFFSET_HARDWARE_ADDRESS, record->hardwareAddress.size(),
                record->hardwareAddress.begin());
    record->componentType = bytes[OFFSET_COMPONENT_TYPE];
    record->cid = message.senderCid();
    record->ipv4 = source.sourceIp;
    record->connection() = source;
    record->lastSeen = clock_.nowMicros();
    record->state = util::DeviceInfoBase::Answering;
  }

  // The observer takes the table's lock itself and finds the record again by UID.
  bool changed = false;
  if (ILlrpDiscoveryObserver* observer = observer_.load()) {
    changed = observer->onProbeReply(uid, *record);
  }
  if (isNew || changed) table_.notifyChangeLimited(uid);
}

}  // namespace OV::LLRP
