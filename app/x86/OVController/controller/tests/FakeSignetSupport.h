#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "SignetControllerSupport.h"

namespace controller_test {

// The Sig-Net support as the controller sees it; its tick runs what the test gives it.
class FakeSignetSupport : public ovcontroller::signet_support::ControllerSupport {
 public:
  void initialize(OVSystemTimeInterface&, OVSocketManager&, UnifiedDeviceManager&,
                  OVDiscoveryCoordinator&, RdmDeviceInfoManager&, RdmDeviceFound found,
                  RdmFrameReceived frame, const RdmUid& localUid) override {
    initialized = true;
    deviceFound = std::move(found);
    frameReceived = std::move(frame);
    uid = localUid;
  }
  void tick() override {
    ++ticks;
    if (onTick) onTick();
  }
  bool isActive() const override { return active; }
  void applySettings(const SignetSettings&) override {}
  bool sendRdmNow(const RdmUid&, std::span<const uint8_t>, uint16_t) override { return false; }
  bool sendRdm(const RdmUid&, std::span<const uint8_t>, uint16_t, uint32_t) override {
    return false;
  }
  bool submitSet(const ovcontroller::signet_support::SignetSetRequest&, SetCompletion) override {
    return false;
  }
  // Logged as the universe table asks: levels subscribe, previews attach.
  bool subscribeLevels(uint16_t universe, UniverseInput&) override {
    universeCalls.push_back("subscribe " + std::to_string(universe));
    return acceptUniverses;
  }
  bool unsubscribeLevels(uint16_t universe) override {
    universeCalls.push_back("unsubscribe " + std::to_string(universe));
    return true;
  }
  bool subscribePreview(uint16_t universe, UniverseInput&) override {
    universeCalls.push_back("attach " + std::to_string(universe));
    return acceptUniverses;
  }
  bool unsubscribePreview(uint16_t universe) override {
    universeCalls.push_back("detach " + std::to_string(universe));
    return true;
  }

  bool initialized = false;
  bool active = true;
  RdmUid uid;
  RdmDeviceFound deviceFound;
  RdmFrameReceived frameReceived;
  std::atomic<int> ticks{0};
  std::function<void()> onTick;
  bool acceptUniverses = true;
  std::vector<std::string> universeCalls;
};

}  // namespace controller_test
