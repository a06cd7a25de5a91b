#pragma once

// What the controller reaches of Sig-Net through one object: the Sig-Net engine's tick, its
// settings, RDM requests and configuration writes over Sig-Net, the universe subscriptions of
// Sig-Net universe inputs, and its wiring at start-up.
// The support registers its Sig-Net engine with the discovery coordinator itself when it
// initialises.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "RdmUid.h"

class OVDiscoveryCoordinator;
class OVSocketManager;
class OVSystemTimeInterface;
class RdmDeviceInfoManager;
class UnifiedDeviceManager;
class UniverseInput;

struct SignetSettings;

namespace ovcontroller::signet_support {

struct SignetSetTlv {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

// A configuration write to one endpoint of a node (0: the node itself).
struct SignetSetRequest {
  std::array<uint8_t, 6> tuid{};
  uint16_t endpoint = 0;
  std::vector<SignetSetTlv> tlvs;
  uint8_t confirm = 0;
};

class ControllerSupport {
 public:
  using RdmDeviceFound = std::function<void(const RdmUid&)>;
  using RdmFrameReceived = std::function<void(std::span<const uint8_t>)>;
  // Called once when an accepted write ends; it must not call back into the support.
  using SetCompletion = std::function<void(bool success, const std::string& text)>;

  virtual ~ControllerSupport() = default;

  virtual void initialize(OVSystemTimeInterface& clock, OVSocketManager& sockets,
                          UnifiedDeviceManager& unified, OVDiscoveryCoordinator& coordinator,
                          RdmDeviceInfoManager& rdmDevices, RdmDeviceFound deviceFound,
                          RdmFrameReceived frameReceived, const RdmUid& localUid) = 0;
  virtual void applySettings(const SignetSettings& settings) = 0;
  // The Sig-Net monitor, then the Sig-Net engine.
  virtual void tick() = 0;
  // A Sig-Net engine exists and runs in active mode.
  virtual bool isActive() const = 0;
  // False when there is no Sig-Net engine or the request was not taken: `sendRdmNow` sends
  // at once within the endpoint's credit, `sendRdm` queues until credit or the time-out.
  virtual bool sendRdmNow(const RdmUid& target, std::span<const uint8_t> frame,
                          uint16_t sequence) = 0;
  virtual bool sendRdm(const RdmUid& target, std::span<const uint8_t> frame, uint16_t sequence,
                       uint32_t timeoutMillis) = 0;
  // False (the completion dropped uncalled) when nothing was sent.
  virtual bool submitSet(const SignetSetRequest& request, SetCompletion completion) = 0;
  // Feeds the input with the merged levels (or the preview data) of a universe, 1 to 63999;
  // false without a monitor or when port 5683 cannot be had. The caller must not hold the
  // universe graph's lock: the monitor feeds inputs under its own.
  virtual bool subscribeLevels(uint16_t universe, UniverseInput& input) = 0;
  virtual bool unsubscribeLevels(uint16_t universe) = 0;
  virtual bool subscribePreview(uint16_t universe, UniverseInput& input) = 0;
  virtual bool unsubscribePreview(uint16_t universe) = 0;
};

// Builds the support the controller owns; an empty factory (or a null result) leaves the
// controller without Sig-Net.
using ControllerSupportFactory = std::function<std::unique_ptr<ControllerSupport>()>;

}  // namespace ovcontroller::signet_support
