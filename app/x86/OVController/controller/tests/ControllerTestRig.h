#pragma once

// A controller over the socket layer's fakes (Direct mode) on scripted clocks, with a Sig-Net
// support that records what it is handed: the rig of the send-path and gateway tests.

#include <atomic>
#include <memory>
#include <span>
#include <vector>

#include "CapturedLogLines.h"
#include "OVController.h"
#include "SocketLayerFakes.h"

namespace controller_test {

inline constexpr int64_t kRigStartMicros = 1'700'000'000'000'000;
inline constexpr int64_t kRigMonotonicStart = 5'000'000'000;

class ScriptedTime : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros.load(); }
  std::atomic<int64_t> micros{kRigStartMicros};
};

class RecordingSignetSupport : public ovcontroller::signet_support::ControllerSupport {
 public:
  struct RdmSend {
    RdmUid uid;
    std::vector<uint8_t> frame;
    uint16_t sequence;
    uint64_t timeoutMs;
  };
  void initialize(OVSystemTimeInterface&, OVSocketManager&, UnifiedDeviceManager&,
                  OVDiscoveryCoordinator&, RdmDeviceInfoManager&, RdmDeviceFound, RdmFrameReceived,
                  const RdmUid&) override {}
  void tick() override {}
  bool isActive() const override { return true; }
  void applySettings(const SignetSettings&) override {}
  bool sendRdmNow(const RdmUid& uid, std::span<const uint8_t> frame, uint16_t sequence) override {
    pollSends.push_back({uid, {frame.begin(), frame.end()}, sequence, 0});
    return accept;
  }
  bool sendRdm(const RdmUid& uid, std::span<const uint8_t> frame, uint16_t sequence,
               uint32_t timeoutMs) override {
    sends.push_back({uid, {frame.begin(), frame.end()}, sequence, timeoutMs});
    return accept;
  }
  bool submitSet(const ovcontroller::signet_support::SignetSetRequest& request,
                 SetCompletion completion) override {
    requests.push_back(request.endpoint);
    if (accept && completion) completion(true, "");
    return accept;
  }
  bool subscribeLevels(uint16_t, UniverseInput&) override { return false; }
  bool unsubscribeLevels(uint16_t) override { return false; }
  bool subscribePreview(uint16_t, UniverseInput&) override { return false; }
  bool unsubscribePreview(uint16_t) override { return false; }

  bool accept = true;
  std::vector<RdmSend> sends;
  std::vector<RdmSend> pollSends;  // the tick's poll requests
  std::vector<uint16_t> requests;  // endpoints of the writes taken
};

struct ControllerRig {
  ControllerRig() {
    link = &links.addLink("eth-test", IPv4::fromOctets(10, 0, 0, 1),
                          IPv4::fromOctets(255, 255, 255, 0));
  }
  ~ControllerRig() { tolvex::setHttpClientFactory(nullptr); }

  std::unique_ptr<OVController> makeController(bool withSignet = true,
                                               tolvex::HttpClientFactory clients = noClients) {
    OVControllerPlatform p;
    p.timeInterface = &time;
    p.udpFactory = &factory;
    p.socketMode = 1;
    p.tolvexHttpClientFactory = clients;
    p.monotonic = [this] { return monotonic.load(); };
    if (withSignet) {
      p.signetSupport = [this] {
        auto support = std::make_unique<RecordingSignetSupport>();
        signet = support.get();
        return support;
      };
    }
    auto controller = std::make_unique<OVController>(p);
    log.take();
    return controller;
  }
  static fakes::FakeUdpSocket* socketOf(OVController& controller, uint16_t port) {
    return static_cast<fakes::FakeUdpSocket*>(controller.socketManager().findSocket(port));
  }
  static std::unique_ptr<tolvex::IHttpClient> noClients() { return nullptr; }

  ScriptedTime time;
  std::atomic<int64_t> monotonic{kRigMonotonicStart};
  fakes::FakeUdpSocketFactory factory;
  fakes::FakeLinkManager links;
  OVNetworkLinkInterface* link = nullptr;
  RecordingSignetSupport* signet = nullptr;
  mx::test::CapturedLogLines log;
};

}  // namespace controller_test
