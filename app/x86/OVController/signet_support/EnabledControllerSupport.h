#pragma once

// The controller's Sig-Net support: owns the shared dispatcher of port 5683, the level monitor
// and the Sig-Net protocol manager, turns the Sig-Net settings into the manager's
// configuration, scopes and key sets and the monitor's keys, feeds tables of devices and RDM
// answers received over Sig-Net to the controller, and forwards the tick, RDM requests,
// configuration writes and universe subscriptions.
//
// The support adds no lock: the controller serialises its calls. The installed callbacks run
// on the thread that delivers Sig-Net datagrams.

#include <memory>
#include <vector>

#include "ProtocolManager.h"
#include "SignetControllerSupport.h"
#include "SignetMonitorService.h"

namespace ovcontroller::signet_support {

class EnabledControllerSupport : public ControllerSupport {
 public:
  // The monitor's registry and steady clock (the tick's, too); by default the process's.
  explicit EnabledControllerSupport(signet_monitor::ServiceOptions monitorOptions = {});
  ~EnabledControllerSupport() override;
  EnabledControllerSupport(const EnabledControllerSupport&) = delete;
  EnabledControllerSupport& operator=(const EnabledControllerSupport&) = delete;

  void initialize(OVSystemTimeInterface& clock, OVSocketManager& sockets,
                  UnifiedDeviceManager& unified, OVDiscoveryCoordinator& coordinator,
                  RdmDeviceInfoManager& rdmDevices, RdmDeviceFound deviceFound,
                  RdmFrameReceived frameReceived, const RdmUid& localUid) override;
  void applySettings(const SignetSettings& settings) override;
  void tick() override;
  bool isActive() const override;
  bool sendRdmNow(const RdmUid& target, std::span<const uint8_t> frame, uint16_t sequence) override;
  bool sendRdm(const RdmUid& target, std::span<const uint8_t> frame, uint16_t sequence,
               uint32_t timeoutMillis) override;
  bool submitSet(const SignetSetRequest& request, SetCompletion completion) override;
  bool subscribeLevels(uint16_t universe, UniverseInput& input) override;
  bool unsubscribeLevels(uint16_t universe) override;
  bool subscribePreview(uint16_t universe, UniverseInput& input) override;
  bool unsubscribePreview(uint16_t universe) override;

  signet::ProtocolManager* protocolManager() const { return protocolManager_.get(); }
  const std::shared_ptr<signet::Dispatcher>& dispatcher() const { return dispatcher_; }
  signet_monitor::Service* monitor() const { return monitor_.get(); }

 private:
  int64_t steadyNow() const;

  signet_monitor::ServiceOptions monitorOptions_;
  // Destroyed in reverse: callbacks, protocol manager, monitor, then the dispatcher.
  std::shared_ptr<signet::Dispatcher> dispatcher_;
  std::unique_ptr<signet_monitor::Service> monitor_;
  std::unique_ptr<signet::ProtocolManager> protocolManager_;
  RdmDeviceFound rdmUidCallback_;
  RdmFrameReceived rdmResponseBytesCallback_;
};

// The six wire bytes of a UID (manufacturer id, then device id, most significant first).
signet::RdmUidBytes rdmUidWireBytes(const RdmUid& uid);
RdmUid rdmUidFromWireBytes(const signet::RdmUidBytes& bytes);
// The manager configuration a support starts with, before any settings arrive.
signet::ManagerConfig defaultManagerConfig(const RdmUid& localUid);

std::unique_ptr<ControllerSupport> makeSignetControllerSupport();

}  // namespace ovcontroller::signet_support
