#include "OvArtNetGateway.h"

#include <exception>
#include <stdexcept>

#include "OVController.h"
#include "OVLogging.h"
#include "OvGatewayLinks.h"

namespace {

constexpr int kFailed = 2;

template <class Send>
ArtNetSendResult sendGuarded(const char* event, const std::string& requestId, const char* failure,
                             Send&& send) {
  try {
    if (send()) return ArtNetSendResult::success();
    // The controller has logged the full queue.
    return ArtNetSendResult::failure(DeviceError::ScheduleFailed);
  } catch (const std::exception& error) {
    OVLOG(4).event(event).requestId(requestId).status(kFailed).error(error.what()).message(failure);
    return ArtNetSendResult::failure(DeviceError::ScheduleFailed);
  }
}

}  // namespace

OvArtNetGateway::OvArtNetGateway(OVController* controller) : controller_(controller) {
  if (controller_ == nullptr) throw std::invalid_argument("controller must not be null");
}

OVNetworkLinkInterface* OvArtNetGateway::nodeLink(IPv4 node) {
  return gateways::lastHeardLink(controller_->artNet().nodeTable(), node);
}

ArtNetSendResult OvArtNetGateway::sendArtAddressPacket(IPv4 node,
                                                       const ArtAddressMembers::Image& image,
                                                       const std::string& requestId) {
  return sendGuarded(
      "protocol.artnet.send_art_address", requestId, "Failed to schedule ArtAddress packet",
      [&] { return controller_->sendArtAddressPacket(node, image, nodeLink(node), requestId); });
}

ArtNetSendResult OvArtNetGateway::sendArtIpProgPacket(IPv4 node,
                                                      const artnet::ArtIpProgImage& image,
                                                      const std::string& requestId) {
  return sendGuarded(
      "protocol.artnet.send_art_ip_prog", requestId, "Failed to schedule ArtIpProg packet",
      [&] { return controller_->sendArtIpProgPacket(node, image, nodeLink(node), requestId); });
}
