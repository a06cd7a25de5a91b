#include "OvNetworkManagers.h"

#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetScheduler.h"
#include "ArtRdmMembers.h"
#include "OVController.h"
#include "ResolvedDevice.h"

namespace {

// The RDM header up to the parameter data length, and the checksum after the message.
constexpr size_t kRdmMinimumFrame = 26;
constexpr size_t kMessageLengthOffset = 2;
constexpr size_t kChecksumLength = 2;
// ArtRdm from the server layer leaves just after now, after the per-address spacing.
constexpr uint64_t kArtRdmDelayMicros = 5;

RdmUid destinationOf(std::span<const uint8_t> message) {
  const uint16_t manufacturer = uint16_t(message[3] << 8 | message[4]);
  const uint32_t device = uint32_t(message[5]) << 24 | uint32_t(message[6]) << 16 |
                          uint32_t(message[7]) << 8 | message[8];
  return RdmUid(manufacturer, device);
}

}  // namespace

TickLock OvNetworkManagers::lockTick() { return TickLock(controller_.lockTick()); }

UnifiedDeviceManager& OvNetworkManagers::unifiedDeviceManager() {
  return controller_.unifiedDevices();
}

tolvex::TolvexManager& OvNetworkManagers::tolvexManager() { return controller_.tolvex(); }

RdmControllerManager& OvNetworkManagers::rdmControllerManager() { return controller_.rdm(); }

ArtNetRemoteDeviceManager& OvNetworkManagers::artNetRemoteDeviceManager() {
  return controller_.artNet().nodeTable();
}

OVControllerRdmDeviceInfoManager& OvNetworkManagers::rdmDeviceInfoManager() {
  return controller_.rdmDevices();
}

OV::LLRP::LlrpDeviceManager& OvNetworkManagers::llrpDeviceManager() {
  return controller_.llrp().targetTable();
}

OV::LLRP::LlrpUnifiedDeviceBridge& OvNetworkManagers::llrpUnifiedDeviceBridge() {
  return controller_.llrpBridge();
}

void OvNetworkManagers::refreshTolvexDevice(const std::string& ip) {
  controller_.refreshTolvexDevice(ip);
}

ProtocolMode OvNetworkManagers::protocolMode(uint8_t protocol) {
  return controller_.protocolMode(protocol);
}

void OvNetworkManagers::setProtocolMode(uint8_t protocol, ProtocolMode mode) {
  controller_.setProtocolMode(protocol, mode);
}

void OvNetworkManagers::applySignetSettings(const SignetSettings& settings) {
  controller_.applySignetSettings(settings);
}

bool OvNetworkManagers::sendSignetRdm(const ovcontroller::signet_support::SignetSetRequest& request,
                                      SignetSetCompletion completion) {
  return controller_.sendSignetRequest(request, std::move(completion));
}

void OvNetworkManagers::startDiscoveryWindow(int64_t durationNanos, bool promotePassive) {
  controller_.startDiscoveryWindow(durationNanos, promotePassive);
}

void OvNetworkManagers::stopDiscoveryWindow() { controller_.stopDiscoveryWindow(); }

void OvNetworkManagers::setDiscoveryWindowFinishedCallback(WindowFinishedCallback callback) {
  controller_.setDiscoveryWindowFinishedCallback(std::move(callback));
}

bool OvNetworkManagers::isDiscoveryWindowActive() {
  return controller_.discoveryCoordinator().isWindowActive();
}

bool OvNetworkManagers::isTolvexEnabled() { return controller_.isTolvexEnabled(); }

bool OvNetworkManagers::isCommunicationPaused() { return controller_.communicationPaused(); }

void OvNetworkManagers::setTolvexEnabled(bool enabled) { controller_.setTolvexEnabled(enabled); }

void OvNetworkManagers::clearRdmPolling() { controller_.clearRdmPolling(); }

void OvNetworkManagers::suspendTickMonitoring() { controller_.suspendTickMonitoring(); }

void OvNetworkManagers::resumeTickMonitoring() { controller_.resumeTickMonitoring(); }

void OvNetworkManagers::enterRdmBurstMode() { controller_.enterRdmBurstMode(); }

void OvNetworkManagers::setSensorPollingInterval(OVPollManager::SensorPollingSetting setting) {
  controller_.setSensorPollingInterval(setting);
}

void OvNetworkManagers::setAllowPassiveTransport(bool allow) {
  controller_.setAllowPassiveTransport(allow);
}

void OvNetworkManagers::requestSensorRefresh(const RdmUid& uid, bool allowPassive) {
  controller_.requestSensorRefresh(uid, allowPassive);
}

std::vector<OVPollManager::SensorSample> OvNetworkManagers::sensorHistory(const RdmUid& uid,
                                                                          uint8_t sensor) {
  return controller_.sensorHistory(uid, sensor);
}

bool OvNetworkManagers::sendArtRdm(const ResolvedDevice& device, std::vector<uint8_t> frame) {
  // Nothing past the bytes given is read: a short frame, or one whose message length runs
  // past its end, is refused before any engine sees it.
  if (frame.size() < kRdmMinimumFrame) return false;
  const size_t messageSize = size_t(frame[kMessageLengthOffset]) + kChecksumLength;
  if (messageSize > frame.size()) return false;
  const std::span<const uint8_t> message = std::span(frame).first(messageSize);
  const RdmUid uid = destinationOf(message);

  for (RdmTransport transport : device.rdmTransports) {
    if (transport == RdmTransport::ART_RDM) {
      if (device.hasArtRdmRoute && sendOverArtRdm(uid, message)) return true;
    } else if (transport == RdmTransport::LLRP) {
      if (sendOverLlrp(device, message)) return true;
    }
    // Sig-Net is not sent from here.
  }
  return false;
}

bool OvNetworkManagers::sendOverArtRdm(const RdmUid& uid, std::span<const uint8_t> message) {
  ArtNetRemoteDeviceManager& nodes = controller_.artNet().nodeTable();
  ArtNetTodEntry route;
  if (!nodes.findTodEntry(uid, route)) return false;
  OVNetworkLinkInterface* link = route.routeLink;
  if (link == nullptr) {
    // Read under the node table's lock: the record may be moved or erased once it is released.
    const auto lock = nodes.lock();
    if (const ArtNetRemoteDeviceInfo* node = nodes.findDeviceByIp(route.gateway))
      link = node->connection().link;
  }
  const ArtRdmMembers packet(route.net, route.address, message.subspan(1));
  ArtNetScheduler& scheduler = controller_.artNet().scheduler();
  return scheduler.schedule(scheduler.now() + kArtRdmDelayMicros, packet.bytes(), route.gateway,
                            link, ArtNetScheduler::Spacing::PerDestination);
}

bool OvNetworkManagers::sendOverLlrp(const ResolvedDevice& device,
                                     std::span<const uint8_t> message) {
  if (!device.lockLlrpInfo()) return false;
  const std::optional<OV::LLRP::LlrpRemoteDeviceInfo> target = device.copyLlrpInfo();
  if (!target) return false;
  return controller_.sendLlrpRdm(target->ipv4, target->cid, controller_.nextLlrpTransaction(),
                                 message, std::string()) != 0;
}

void OvNetworkManagers::addRdmResponseListener(RdmResponseListener listener) {
  controller_.rdm().dispatcher().addResponseListener(std::move(listener));
}

void OvNetworkManagers::setBindFailureCallback(BindFailureCallback callback) {
  controller_.socketManager().setBindFailureCallback(std::move(callback));
}

void OvNetworkManagers::setBindRecoveredCallback(BindRecoveredCallback callback) {
  controller_.socketManager().setBindRecoveredCallback(std::move(callback));
}

void OvNetworkManagers::setPortSharedCallback(PortSharedCallback callback) {
  // The manager hands a copy to each interface-aware socket, and a shared one calls it at once
  // outside its own mutex.
  controller_.socketManager().setPortSharedCallback(std::move(callback));
}
