#include "OVControllerArtNetDeviceInfoManager.h"

#include "ArtNetRemoteDeviceManager.h"
#include "OVSocketManager.h"

namespace {
// Sub-start code to the end of the parameter data length byte, without the start code.
constexpr size_t kRdmHeaderWithoutStartCode = 23;
}  // namespace

void OVControllerArtNetDeviceInfoManager::sourceWithoutPollReply(IPv4 source,
                                                                 const ConnectionInfo& connection,
                                                                 const char* reason) {
  if (nodes_ == nullptr || reason == nullptr) return;
  nodes_->observeSourceOnlyArtNetDevice(source, connection, reason);
}

void OVControllerArtNetDeviceInfoManager::rdmCommandReceived(std::span<const uint8_t> rdm,
                                                             IPv4 source, ArtNetUniverseAddress,
                                                             OVNetworkLinkInterface*) {
  if (rdm_ == nullptr || rdm.size() < kRdmHeaderWithoutStartCode) return;
  if (isLocalOrIgnoredAddress(source, IPv4())) return;
  if (rdmEnabled_ && !rdmEnabled_()) return;
  RdmDispatchResult result;
  rdm_->receiveAnswerWithoutStartCode(rdm, result, RdmTransport::ART_RDM);
}
