// The controller's command send paths: ArtRdm, ArtAddress and ArtIpProg through the Art-Net
// scheduler, RDM over LLRP at once, and RDM and configuration writes over Sig-Net through the
// Sig-Net support. They run on the tick thread (poll sends) and on the server layer's threads
// (gateways), and take no controller lock: the scheduler and the LLRP port guard themselves.

#include "OVController.h"
#include "OVLogging.h"

namespace {

constexpr const char* kArtRdmEvent = "protocol.rdm.send_art_rdm_command";
constexpr const char* kLlrpEvent = "protocol.llrp.send_rdm_command";
constexpr int kSucceeded = 1;
constexpr int kFailed = 2;
// Ready-made Art-Net packets leave just after now, without the per-address spacing.
constexpr uint64_t kPacketDelayMicros = 5;

void logSucceeded(const char* event, const std::string& requestId) {
  OVLOG(2).event(event).requestId(requestId).status(kSucceeded).message("Command sent");
}

void logFailed(const char* event, const std::string& requestId, const char* message) {
  OVLOG(3).event(event).requestId(requestId).status(kFailed).message(message);
}

bool scheduleReadyPacket(ArtNetScheduler& scheduler, IPv4 node, std::span<const uint8_t> packet,
                         OVNetworkLinkInterface* link, const char* event,
                         const std::string& requestId, const char* queueFull) {
  if (!scheduler.schedule(scheduler.now() + kPacketDelayMicros, packet, node, link)) {
    logFailed(event, requestId, queueFull);
    return false;
  }
  logSucceeded(event, requestId);
  return true;
}

}  // namespace

int64_t OVController::scheduleArtRdm(IPv4 node, OVNetworkLinkInterface* link, uint8_t net,
                                     uint8_t address, std::span<const uint8_t> rdmWithoutStartCode,
                                     const std::string& requestId) {
  if (artNet_.getMode() == ProtocolMode::Disabled || rdm_.getMode() == ProtocolMode::Disabled) {
    logFailed(kArtRdmEvent, requestId, "scheduleArtRdm rejected: explicit requests not allowed");
    return 0;
  }
  ArtNetScheduler& scheduler = artNet_.scheduler();
  // A command takes the first free span to the node: the tick's polls plan their requests
  // up to seconds ahead, and a command behind that plan would wait for all of them.
  constexpr auto kSpacing = ArtNetScheduler::Spacing::EarliestGap;
  const uint64_t due =
      link != nullptr
          ? scheduler.scheduleArtRdmAtVia(0, node, net, address, rdmWithoutStartCode, link,
                                          kSpacing)
          : scheduler.scheduleArtRdmAt(0, node, net, address, rdmWithoutStartCode, kSpacing);
  const int64_t now = monotonic_();
  if (due == 0) {
    // A full queue is a refusal too: the caller falls back or reports it at once.
    logFailed(kArtRdmEvent, requestId, "ArtRdm scheduling failed: queue full");
    return 0;
  }
  logSucceeded(kArtRdmEvent, requestId);
  const int64_t aheadMicros = int64_t(due) - int64_t(scheduler.now());
  return aheadMicros * 1000 + now;
}

bool OVController::sendArtAddressPacket(IPv4 node, const ArtAddressMembers::Image& packet,
                                        OVNetworkLinkInterface* link,
                                        const std::string& requestId) {
  return scheduleReadyPacket(artNet_.scheduler(), node, packet, link,
                             "protocol.artnet.send_art_address", requestId,
                             "ArtAddress scheduling failed: queue full");
}

bool OVController::sendArtIpProgPacket(IPv4 node, const artnet::ArtIpProgImage& packet,
                                       OVNetworkLinkInterface* link, const std::string& requestId) {
  return scheduleReadyPacket(artNet_.scheduler(), node, packet, link,
                             "protocol.artnet.send_art_ip_prog", requestId,
                             "ArtIpProg scheduling failed: queue full");
}

int64_t OVController::sendLlrpRdm(IPv4 /*target*/, const AcnCid& cid, uint32_t transaction,
                                  std::span<const uint8_t> frame, const std::string& requestId) {
  if (llrp_.getMode() == ProtocolMode::Disabled || rdm_.getMode() == ProtocolMode::Disabled) {
    logFailed(kLlrpEvent, requestId, "sendLlrpRdm rejected: explicit requests not allowed");
    return 0;
  }
  const std::span<const uint8_t> withoutStartCode = frame.empty() ? frame : frame.subspan(1);
  if (!llrp_.sendRdmCommand(cid, transaction, withoutStartCode)) {
    // Nothing left: the RDM sender moves on to the next transport.
    logFailed(kLlrpEvent, requestId, "sendLlrpRdm failed: no datagram sent");
    return 0;
  }
  logSucceeded(kLlrpEvent, requestId);
  return monotonic_();
}

bool OVController::sendSignetRdm(const RdmUid& uid, std::span<const uint8_t> frame,
                                 uint16_t sequence, uint32_t timeoutMs) {
  if (!signet_) return false;
  return signet_->sendRdm(uid, frame, sequence, timeoutMs);
}

bool OVController::sendSignetRequest(
    const ovcontroller::signet_support::SignetSetRequest& request,
    ovcontroller::signet_support::ControllerSupport::SetCompletion completion) {
  if (!signet_) return false;
  return signet_->submitSet(request, std::move(completion));
}
