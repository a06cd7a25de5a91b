#include "OvRdmGateway.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "OVController.h"
#include "OVLogging.h"
#include "OvGatewayLinks.h"
#include "RdmFrame.h"
#include "RdmHandlerTable.h"
#include "RdmParameterId.h"

namespace {

constexpr int kFailed = 2;
constexpr size_t kFrameBufferSize = 257;  // message length 255 and the checksum
constexpr size_t kLabelLength = 32;

// Departures are readings of the controller's monotonic clock, carried as steady time points.
RdmSendResult departureOrRefusal(int64_t departureNanos) {
  if (departureNanos == 0) return Unexpected<CommandError>(DeviceError::ScheduleFailed);
  return std::optional(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(departureNanos))));
}

RdmSendResult refusedByException(const char* event, const std::string& requestId,
                                 const char* failure, const char* what) {
  OVLOG(4).event(event).requestId(requestId).status(kFailed).error(what).message(failure);
  return Unexpected<CommandError>(DeviceError::ScheduleFailed);
}

std::array<uint8_t, 4> bigEndian(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

}  // namespace

OvRdmGateway::OvRdmGateway(OVController* controller) : controller_(controller) {
  if (controller_ == nullptr) throw std::invalid_argument("controller must not be null");
}

std::optional<RdmDevice> OvRdmGateway::findRdmDevice(const RdmUid& uid) {
  return controller_->rdmDevices().copyRemoteDevice(uid);
}

std::optional<ArtNetTodEntry> OvRdmGateway::artRdmRoute(const RdmUid& uid) {
  ArtNetTodEntry entry;
  if (!controller_->artNet().nodeTable().findTodEntry(uid, entry)) return std::nullopt;
  if (entry.advertisers.empty()) return std::nullopt;
  return entry;
}

OVNetworkLinkInterface* OvRdmGateway::nodeLink(IPv4 node) {
  return gateways::lastHeardLink(controller_->artNet().nodeTable(), node);
}

RdmSendResult OvRdmGateway::scheduleArtRdm(IPv4 node, OVNetworkLinkInterface* link, uint8_t net,
                                           uint8_t address, std::span<const uint8_t> rdm,
                                           const std::string& requestId) {
  try {
    return departureOrRefusal(
        controller_->scheduleArtRdm(node, link, net, address, rdm, requestId));
  } catch (const std::exception& error) {
    return refusedByException("protocol.rdm.send_art_rdm_command", requestId,
                              "Failed to schedule ArtRdm packet", error.what());
  }
}

RdmSendResult OvRdmGateway::sendLlrpRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                             const std::string& requestId) {
  try {
    const auto target = controller_->llrp().targetTable().copyRemoteDevice(uid);
    if (!target) return Unexpected<CommandError>(LlrpError::DeviceNotFound);
    return departureOrRefusal(controller_->sendLlrpRdm(
        target->ipv4, target->cid, controller_->nextLlrpTransaction(), frame, requestId));
  } catch (const std::exception& error) {
    return refusedByException("protocol.llrp.send_rdm_command", requestId,
                              "Failed to send LLRP RDM command", error.what());
  }
}

RdmSendResult OvRdmGateway::sendSignetRdmByUid(const RdmUid& uid, std::span<const uint8_t> frame,
                                               int64_t timeoutMs, const std::string& requestId) {
  const uint16_t sequence = controller_->nextSignetSequence();
  const uint64_t timeout = timeoutMs > 0 ? uint64_t(timeoutMs) : 0;
  if (controller_->sendSignetRdm(uid, frame, sequence, timeout)) {
    return std::optional<std::chrono::steady_clock::time_point>();
  }
  OVLOG(4)
      .requestId(requestId)
      .metadata("rdmUid", uid)
      .message("Failed to queue Sig-Net RDM command");
  return Unexpected<CommandError>(DeviceError::ScheduleFailed);
}

RdmRequestBytes OvRdmGateway::build(const RdmUid& uid, uint8_t commandClass, uint16_t pid,
                                    std::span<const uint8_t> data) {
  std::lock_guard tick(controller_->tickMutex());
  RdmControllerManager& engine = controller_->rdm();
  if (findRdmHandler(engine.dispatcher().table(), pid) == nullptr) return std::nullopt;
  std::array<uint8_t, kFrameBufferSize> buffer{};
  // The engine refuses, without counting, when queries are off or RDM is disabled.
  const std::span<uint8_t> frame = engine.writeRequest(uid, buffer, commandClass, pid, data);
  if (frame.empty()) return std::nullopt;
  return std::vector<uint8_t>(frame.begin(), frame.end());
}

RdmRequestBytes OvRdmGateway::buildSetIdentify(const RdmUid& uid, bool on) {
  const uint8_t data[] = {uint8_t(on ? 1 : 0)};
  return build(uid, rdm::SET_COMMAND, rdm::IDENTIFY_DEVICE, data);
}

RdmRequestBytes OvRdmGateway::buildSetDeviceLabel(const RdmUid& uid,
                                                  const std::array<char, 32>& label) {
  const auto end = std::find(label.begin(), label.end(), '\0');
  const size_t length = std::min(size_t(end - label.begin()), kLabelLength);
  const auto* bytes = reinterpret_cast<const uint8_t*>(label.data());
  return build(uid, rdm::SET_COMMAND, rdm::DEVICE_LABEL, std::span(bytes, length));
}

RdmRequestBytes OvRdmGateway::buildSetDmxStartAddress(const RdmUid& uid, uint16_t address) {
  const uint8_t data[] = {uint8_t(address >> 8), uint8_t(address)};
  return build(uid, rdm::SET_COMMAND, rdm::DMX_START_ADDRESS, data);
}

RdmRequestBytes OvRdmGateway::buildSetDmxPersonality(const RdmUid& uid, uint8_t personality) {
  const uint8_t data[] = {personality};
  return build(uid, rdm::SET_COMMAND, rdm::DMX_PERSONALITY, data);
}

RdmRequestBytes OvRdmGateway::buildGetIdentify(const RdmUid& uid) {
  return build(uid, rdm::GET_COMMAND, rdm::IDENTIFY_DEVICE);
}

RdmRequestBytes OvRdmGateway::buildGetDeviceLabel(const RdmUid& uid) {
  return build(uid, rdm::GET_COMMAND, rdm::DEVICE_LABEL);
}

RdmRequestBytes OvRdmGateway::buildGetDmxStartAddress(const RdmUid& uid) {
  return build(uid, rdm::GET_COMMAND, rdm::DMX_START_ADDRESS);
}

RdmRequestBytes OvRdmGateway::buildGetDmxPersonality(const RdmUid& uid) {
  return build(uid, rdm::GET_COMMAND, rdm::DMX_PERSONALITY);
}

RdmRequestBytes OvRdmGateway::buildGetQueuedMessage(const RdmUid& uid, uint8_t statusType) {
  // The engine's own writer: it does not consult the handler table.
  std::lock_guard tick(controller_->tickMutex());
  std::array<uint8_t, kFrameBufferSize> buffer{};
  const std::span<uint8_t> frame =
      controller_->rdm().writeQueuedMessageRequest(uid, buffer, statusType);
  if (frame.empty()) return std::nullopt;
  return std::vector<uint8_t>(frame.begin(), frame.end());
}

RdmRequestBytes OvRdmGateway::buildGetIpv4CurrentAddress(const RdmUid& uid, uint32_t interfaceId) {
  return build(uid, rdm::GET_COMMAND, rdm::IPV4_CURRENT_ADDRESS, bigEndian(interfaceId));
}

RdmRequestBytes OvRdmGateway::buildGetIpv4DhcpMode(const RdmUid& uid, uint32_t interfaceId) {
  return build(uid, rdm::GET_COMMAND, rdm::IPV4_DHCP_MODE, bigEndian(interfaceId));
}

RdmRequestBytes OvRdmGateway::buildResetDevice(const RdmUid& uid, uint8_t kind) {
  const uint8_t data[] = {kind};
  return build(uid, rdm::SET_COMMAND, rdm::RESET_DEVICE, data);
}

RdmRequestBytes OvRdmGateway::buildSetIpv4StaticAddress(const RdmUid& uid, IPv4 address,
                                                        uint8_t prefixLength,
                                                        uint32_t interfaceId) {
  const auto id = bigEndian(interfaceId);
  const auto ip = bigEndian(address.value());
  const uint8_t data[] = {id[0], id[1], id[2], id[3], ip[0], ip[1], ip[2], ip[3], prefixLength};
  return build(uid, rdm::SET_COMMAND, rdm::IPV4_STATIC_ADDRESS, data);
}

RdmRequestBytes OvRdmGateway::buildSetIpv4DhcpMode(const RdmUid& uid, bool enable,
                                                   uint32_t interfaceId) {
  const auto id = bigEndian(interfaceId);
  const uint8_t data[] = {id[0], id[1], id[2], id[3], uint8_t(enable ? 1 : 0)};
  return build(uid, rdm::SET_COMMAND, rdm::IPV4_DHCP_MODE, data);
}

RdmRequestBytes OvRdmGateway::buildApplyInterfaceConfiguration(const RdmUid& uid,
                                                               uint32_t interfaceId) {
  return build(uid, rdm::SET_COMMAND, rdm::INTERFACE_APPLY_CONFIGURATION, bigEndian(interfaceId));
}
