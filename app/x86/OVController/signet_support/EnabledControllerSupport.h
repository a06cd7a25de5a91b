#pragma once

// The controller's Sig-Net support: owns the shared dispatcher of port 5683 and the Sig-Net
// protocol manager, turns the Sig-Net settings into the manager's configuration, scopes and
// key sets, feeds tables of devices and RDM answers received over Sig-Net to the controller,
// and forwards the tick, RDM requests and configuration writes.
//
// The support adds no lock: the controller serialises its calls. The installed callbacks run
// on the thread that delivers Sig-Net datagrams.

#include <memory>
#include <vector>

#include "ProtocolManager.h"
#include "SecretKey.h"
#include "SignetControllerSupport.h"

namespace ovcontroller::signet_support {

class EnabledControllerSupport : public ControllerSupport {
 public:
  EnabledControllerSupport() = default;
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
  // No Sig-Net level monitor feeds universe inputs yet: every universe is refused.
  bool subscribeUniverse(uint16_t universe, UniverseInput& input) override;
  void unsubscribeUniverse(uint16_t universe) override;
  bool attachUniverse(uint16_t universe, UniverseInput& input) override;
  void detachUniverse(uint16_t universe) override;

  signet::ProtocolManager* protocolManager() const { return protocolManager_.get(); }
  const std::shared_ptr<signet::Dispatcher>& dispatcher() const { return dispatcher_; }
  // The keys the level monitor verifies senders and node announcements with, from the last
  // settings applied.
  const std::vector<signet::SecretKey>& monitorSenderKeys() const { return senderKeys_; }
  const std::vector<signet::SecretKey>& monitorCitizenKeys() const { return citizenKeys_; }

 private:
  std::shared_ptr<signet::Dispatcher> dispatcher_;
  std::unique_ptr<signet::ProtocolManager> protocolManager_;
  RdmDeviceFound rdmUidCallback_;
  RdmFrameReceived rdmResponseBytesCallback_;
  std::vector<signet::SecretKey> senderKeys_;
  std::vector<signet::SecretKey> citizenKeys_;
};

// The six wire bytes of a UID (manufacturer id, then device id, most significant first).
signet::RdmUidBytes rdmUidWireBytes(const RdmUid& uid);
RdmUid rdmUidFromWireBytes(const signet::RdmUidBytes& bytes);
// The manager configuration a support starts with, before any settings arrive.
signet::ManagerConfig defaultManagerConfig(const RdmUid& localUid);

std::unique_ptr<ControllerSupport> makeSignetControllerSupport();

}  // namespace ovcontroller::signet_support
