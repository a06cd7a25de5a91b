#pragma once

// The controller's device information manager of its Art-Net engine: ArtDmx sources that
// never polled us go to the node table as source-only nodes, and RDM frames carried by
// ArtRdm go to the RDM engine: answers to its dispatcher (from the node that routes the
// device, when a route is known), requests to its local responder, whose reply goes back as
// ArtRdm. Both hooks stay virtual for the controller core to extend.

#include <atomic>
#include <functional>

#include "ArtNetDeviceInfoManager.h"
#include "RdmManager.h"

class ArtNetRemoteDeviceManager;

class OVControllerArtNetDeviceInfoManager : public ArtNetDeviceInfoManager {
 public:
  // Whether RDM answers are taken now (the RDM engine's mode); unset: always.
  using RdmIntakeEnabled = std::function<bool()>;

  using ArtNetDeviceInfoManager::ArtNetDeviceInfoManager;

  void setRemoteDeviceManager(ArtNetRemoteDeviceManager* nodes) { nodes_ = nodes; }
  void setRdmEngine(RdmEngine* engine, RdmIntakeEnabled enabled = {}) {
    rdm_ = engine;
    rdmEnabled_ = std::move(enabled);
  }
  // While the flag is set ArtRdm is dropped without a word.
  void setPausedFlag(const std::atomic<bool>* paused) { paused_ = paused; }

  void sourceWithoutPollReply(IPv4 source, const ConnectionInfo& connection,
                              const char* reason) override;
  // `rdm` is the RdmPacket field (no start code). Runs on the Art-Net receive path and
  // allocates nothing.
  void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress address,
                          OVNetworkLinkInterface* link) override;

 private:
  ArtNetRemoteDeviceManager* nodes_ = nullptr;
  RdmEngine* rdm_ = nullptr;
  RdmIntakeEnabled rdmEnabled_;
  const std::atomic<bool>* paused_ = nullptr;
};
