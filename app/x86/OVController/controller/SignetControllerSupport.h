#pragma once

// What the controller reaches of Sig-Net through one object: the Sig-Net engine's tick, RDM
// requests over Sig-Net and its wiring at start-up. The support registers its Sig-Net engine
// with the discovery coordinator itself when it initialises.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "RdmUid.h"

class OVDiscoveryCoordinator;
class OVSocketManager;
class OVSystemTimeInterface;
class RdmDeviceInfoManager;
class UnifiedDeviceManager;

namespace ovcontroller::signet_support {

class ControllerSupport {
 public:
  using RdmDeviceFound = std::function<void(const RdmUid&)>;
  using RdmFrameReceived = std::function<void(std::span<const uint8_t>)>;

  virtual ~ControllerSupport() = default;

  virtual void initialize(OVSystemTimeInterface& clock, OVSocketManager& sockets,
                          UnifiedDeviceManager& unified, OVDiscoveryCoordinator& coordinator,
                          RdmDeviceInfoManager& rdmDevices, RdmDeviceFound deviceFound,
                          RdmFrameReceived frameReceived, const RdmUid& localUid) = 0;
  // The Sig-Net monitor, then the Sig-Net engine.
  virtual void tick() = 0;
  // A Sig-Net engine exists and runs in active mode.
  virtual bool isActive() const = 0;
  // False when there is no Sig-Net engine or the request was not taken.
  virtual bool sendRdm(const RdmUid& target, std::span<const uint8_t> frame, uint16_t sequence) = 0;
  // A user's RDM request to the node serving `target`, answered within `timeoutMs`; false
  // when it was not taken (no engine, no node for the UID, a time-out of 0).
  virtual bool sendRdmToUid(const RdmUid& /*target*/, std::span<const uint8_t> /*frame*/,
                            uint16_t /*sequence*/, uint64_t /*timeoutMs*/) {
    return false;
  }
  // A configuration write; `completion` runs once with its outcome when the write was taken,
  // never when this answers false.
  using RequestCompletion = std::function<void(bool)>;
  virtual bool submitSet(uint64_t /*request*/, RequestCompletion /*completion*/) { return false; }
};

// Builds the support the controller owns; an empty factory (or a null result) leaves the
// controller without Sig-Net.
using ControllerSupportFactory = std::function<std::unique_ptr<ControllerSupport>()>;

}  // namespace ovcontroller::signet_support
