#include "OVControllerArtNetDeviceInfoManager.h"

#include <algorithm>

#include "ArtNetRemoteDeviceManager.h"
#include "ArtNetScheduler.h"
#include "OVLogging.h"
#include "OVSocketManager.h"

void OVControllerArtNetDeviceInfoManager::sourceWithoutPollReply(IPv4 source,
                                                                 const ConnectionInfo& connection,
                                                                 const char* reason) {
  if (nodes_ == nullptr || reason == nullptr) return;
  nodes_->observeSourceOnlyArtNetDevice(source, connection, reason);
}

void OVControllerArtNetDeviceInfoManager::rdmCommandReceived(std::span<const uint8_t> rdm,
                                                             IPv4 source,
                                                             ArtNetUniverseAddress address,
                                                             OVNetworkLinkInterface* link) {
  if (paused_ != nullptr && paused_->load()) return;
  if (isLocalOrIgnoredAddress(source, IPv4())) return;

  RdmFrame reply;
  RdmDispatchResult result;
  result.response = &reply;
  if (rdm_ != nullptr) {
    if (rdmEnabled_ && !rdmEnabled_()) return;
    if (rdm.empty() || rdm.size() > RdmFrame::size() - 1) {
      OVLOG(3)
          .event("controller.artrdm.invalid_payload")
          .metadata("size", static_cast<unsigned long>(rdm.size()))
          .message("Ignoring ArtRDM payload with invalid size");
      return;
    }
    RdmFrame frame;
    frame.bytes[0] = rdm::RDM_START_CODE;
    std::copy(rdm.begin(), rdm.end(), frame.bytes.begin() + 1);
    const size_t received = rdm.size() + 1;

    if (frame.commandClass() & 1) {
      // An answer counts only from the node that routes its device.
      ArtNetTodEntry route;
      if (nodes_ != nullptr && nodes_->findTodEntry(frame.sourceUid(), route) &&
          route.gateway != source) {
        OVLOG(3)
            .event("controller.artrdm.unexpected_sender")
            .metadata("uid", frame.sourceUid())
            .metadata("sender", source)
            .metadata("expected", route.gateway)
            .message("Ignoring ArtRDM response from unexpected sender");
        return;
      }
      // Dispatch, and after a status-0 dispatch the sender marked as heard from.
      rdm_->receiveAnswer(frame, received, result, RdmTransport::ART_RDM);
    } else if (frame.destinationUid() == rdm_->devices().localUid()) {
      // A request for this controller: its local responder answers.
      rdm_->handleRequest(frame, received, result, RdmTransport::ART_RDM);
    } else {
      return;
    }
  }

  ArtNetScheduler* const out = scheduler();
  if (out == nullptr) {
    OVLOG(3)
        .event("controller.artrdm.no_scheduler")
        .message("ArtRDM response skipped: no scheduler");
    return;
  }
  if (result.status != RDM_DISPATCH_OK) {
    OVLOG(3)
        .event("controller.rdm.response_error")
        .metadata("error", uint32_t(result.status))
        .message("ArtRdm response error");
  }
  if (result.ready) {
    // From the sub-start code to the checksum's end.
    const size_t length = std::min<size_t>(reply.messageLength() + 1, RdmFrame::size() - 1);
    out->scheduleArtRdmPacket(source, link, address,
                              std::span<const uint8_t>(reply.bytes).subspan(1, length));
  }
}
