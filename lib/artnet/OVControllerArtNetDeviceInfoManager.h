#pragma once

// The controller's device information manager of its Art-Net engine: ArtDmx sources that
// never polled us go to the node table as source-only nodes, and RDM answers carried by
// ArtRdm go to the RDM engine. Both hooks stay virtual for the controller core to extend.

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

  void sourceWithoutPollReply(IPv4 source, const ConnectionInfo& connection,
                              const char* reason) override;
  // Answers only: from a sender that is not this host, with at least a whole RDM header.
  void rdmCommandReceived(std::span<const uint8_t> rdm, IPv4 source, ArtNetUniverseAddress address,
                          OVNetworkLinkInterface* link) override;

 private:
  ArtNetRemoteDeviceManager* nodes_ = nullptr;
  RdmEngine* rdm_ = nullptr;
  RdmIntakeEnabled rdmEnabled_;
};
