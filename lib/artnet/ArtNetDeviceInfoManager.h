#pragma once

// Owns the record of the node an Art-Net engine presents as itself (the controller's own
// node, or a simulated node of the demo) and builds the ArtPollReplies it sends. The node
// side asks the virtual hooks before it changes the record: the base allows every change
// and ignores the notifications; the controller and the demo override what they need.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "ArtNetDeviceInfo.h"
#include "ArtNetUniverseAddress.h"
#include "ConnectionInfo.h"
#include "DeviceManager.h"
#include "ILocalDeviceManager.h"
#include "IPv4.h"

class ArtNetScheduler;
class OVNetworkLinkInterface;

class ArtNetDeviceInfoManager : public util::DeviceManager,
                                public util::ILocalDeviceManager<ArtNetDeviceInfo> {
 public:
  ArtNetDeviceInfoManager() = default;
  explicit ArtNetDeviceInfoManager(const ArtNetDeviceInfo& local) : local_(local) {}
  ~ArtNetDeviceInfoManager() override = default;

  ArtNetDeviceInfo* getLocalDevice() override { return &local_; }
  const ArtNetDeviceInfo& localDevice() const { return local_; }

  // The engine's scheduler, through which the node side queues its answers; null until the
  // engine sets it.
  void setScheduler(ArtNetScheduler* scheduler) { scheduler_ = scheduler; }
  ArtNetScheduler* scheduler() const { return scheduler_; }

  void checkDevicesForTimeouts(int64_t) override {}

  // Change hooks: true lets the change happen.
  virtual bool netSwitchChangeRequested(uint8_t) { return true; }
  virtual bool subSwitchChangeRequested(uint8_t) { return true; }
  virtual bool shortNameChangeRequested(std::string_view) { return true; }
  virtual bool longNameChangeRequested(std::string_view) { return true; }
  // A change of the node's port `index` (as the record's `listPorts` counts ports).
  virtual bool portChangeRequested(size_t /*index*/) { return true; }
  // An Art-Net source (ArtDmx) that never answered our ArtPoll; `reason` may be null.
  virtual void sourceWithoutPollReply(IPv4, const ConnectionInfo&, const char*) {}
  virtual bool analysisModeChangeRequested(bool) { return true; }
  virtual bool indicatorStateChangeRequested(uint8_t) { return true; }
  virtual bool failsafeModeChangeRequested(uint8_t) { return true; }
  virtual bool requestIpAddressChange(IPv4) { return true; }
  virtual bool requestSubnetMaskChange(IPv4) { return true; }
  virtual bool requestDhcpChange(bool) { return true; }
  virtual bool requestGatewayChange(IPv4) { return true; }
  virtual void networkProgrammingRequestFinished() {}
  // RDM bytes from the sub-start code, as an ArtRdm carried them.
  virtual void rdmCommandReceived(std::span<const uint8_t>, IPv4, ArtNetUniverseAddress,
                                  OVNetworkLinkInterface*) {}
  virtual void requestNetworkReset() {}

  // The address the node's ArtPollReplies announce in place of the receiving link's: none (the
  // link's) unless the node's own address was changed while it runs.
  virtual std::optional<IPv4> announcedAddress() const { return std::nullopt; }

  // One reply per bind index in ascending order; 0 when `out` cannot hold them all.
  size_t buildPollReplies(std::span<ArtPollReplyMembers> out) const;

  // Applies `change` to the node's port `index`: the manager itself for port 0 when it is
  // also a port (its own hooks decide), else the port as its stored reply carries it, whose
  // hooks ask `portChangeRequested`. An applied change is stored in the reply of its bind
  // index, so the node's next ArtPollReply carries it. False when there is no such port or
  // `change` returns false.
  bool changePort(size_t index, const std::function<bool(ArtNetPort&)>& change);

  // Each applied only when its hook allows it; true when applied.
  bool setNetSwitch(uint8_t value);
  bool setSubSwitch(uint8_t value);
  bool setShortName(std::string_view name);
  bool setLongName(std::string_view name);
  bool setAnalysisMode(bool on);
  bool setIndicatorState(uint8_t state);  // Status1 bits 7-6
  bool setFailsafeMode(uint8_t mode);     // Status3 bits 7-6

 protected:
  ArtNetDeviceInfo local_;

 private:
  ArtNetScheduler* scheduler_ = nullptr;
};
