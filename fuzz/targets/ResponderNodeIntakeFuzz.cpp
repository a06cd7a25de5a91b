// A simulated device's Art-Net node with RDM behind it: each input is one datagram to a
// running device with two downstream fixtures, queued messages, the simulated line and
// failure rules, or (first byte 0xFF) a failure rule's JSON body to add. The device lives
// across inputs; its queues stay bounded and its answers stay within the RDM frame.

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "FailureInjection.h"
#include "FuzzSockets.h"
#include "FuzzSupport.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVSystemTimeInterface.h"
#include "OVX86NetworkLink.h"
#include "ResponderApp.h"
#include "UdpSocketFactory.h"

namespace {

class OneLink : public OVNetworkLinkManagerInterface {
 public:
  OneLink() {
    link.name = "eth0";
    link.setIp(IPv4::fromOctets(10, 72, 0, 5));
    link.setSubnetMask(IPv4::fromOctets(255, 255, 255, 0));
  }
  LinkList getNetworkLinks() override { return {&link}; }
  LinkList getAllLinks() override { return {&link}; }
  LinkList getEnabledLinks() override { return {&link}; }
  bool setLinkEnabled(const OVNetworkLinkInterface*, bool) override { return true; }
  bool isLinkEnabled(const OVNetworkLinkInterface*) override { return true; }
  void updateNetworkLinks() override {}
  OVX86NetworkLink link;
};

class ResponderClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros; }
  int64_t micros = 1'000'000'000;
};

ResponderConfig fuzzConfig() {
  std::ostringstream errors;
  auto config = ResponderConfig::loadJson(nlohmann::json::parse(R"({
    "protocols": {"rdm": {"queued_messages": [{"pid": "DEVICE_LABEL", "delay_ms": 200},
                                              {"pid": "DMX_START_ADDRESS", "delay_ms": 90000}]}},
    "simulation": {"wire": {"enabled": true, "collision_policy": "queue_new", "queue_limit": 4}},
    "integration": {"ip_request_file_path": ""},
    "device": {"rdm": {"dmx_footprint": 4}, "artnet": {"ports": [
      {"universe": 0, "rdm_devices": [{"uid": {"manufacturer": 32752, "device_id": 7}}]},
      {"universe": 1, "rdm_devices": [{"uid": {"manufacturer": 32752, "device_id": 8}}]}]}}
  })"),
                                          "fuzz/device", errors);
  MX_FUZZ_CHECK(config.has_value());
  return std::move(*config);
}

struct ResponderHarness {
  ResponderClock clock;
  OneLink links;
  mx::fuzz::SinkFactory factory;
  std::unique_ptr<ResponderApp> app;
  unsigned inputs = 0;

  ResponderHarness() {
    OVNetworkLinkManagerInterface::setInstance(&links);
    ResponderPlatform platform;
    platform.networkLinkManager = &links;
    platform.udpFactory = &factory;
    platform.socketMode = 1;
    platform.clock = &clock;
    app = std::make_unique<ResponderApp>(fuzzConfig(), platform);
    std::ostringstream errors;
    MX_FUZZ_CHECK(app->init(errors));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ResponderHarness h;
  if (size > 0 && data[0] == 0xFF) {
    auto rule = parseFailureInjectionRule(mx::fuzz::textOf(data + 1, size - 1));
    if (auto* parsed = std::get_if<FailureInjectionRule>(&rule)) {
      MX_FUZZ_CHECK(parsed->count >= 1);
      h.app->failureInjection().add(*parsed);
    }
    return 0;
  }
  ConnectionInfo connection;
  connection.sourceIp = IPv4::fromOctets(10, 72, 0, uint8_t(1 + h.inputs % 3));
  connection.sourcePort = 6454;
  // An exactly sized copy, so a read past the end trips the sanitizer.
  const std::vector<uint8_t> datagram(data, data + size);
  h.app->artNetNode()->handleDatagram(connection, datagram);

  MX_FUZZ_CHECK(h.app->wire().queuedCount() <= 64);
  MX_FUZZ_CHECK(h.app->artNetNode()->scheduler().queuedCount() <=
                ArtNetScheduler::MAX_QUEUED_PACKETS);
  h.clock.micros += 50'000;
  if (++h.inputs % 4 == 0) h.app->tickOnce();
  return 0;
}
