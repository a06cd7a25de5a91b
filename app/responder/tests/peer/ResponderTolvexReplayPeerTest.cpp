// responder-host in a network namespace of its own, with our Tolvex client and manager in a
// second one: the getter and write tables the fake node answers are replayed against the
// device's Tolvex listener for the pages and posts the emulation serves, and the manager reads
// every kind of page from it without an error.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../TolvexEmulationPages.h"
#include "AsyncTolvexHttpClient.h"
#include "NetworkNamespace.h"
#include "ProcessRunner.h"
#include "ResponderConfig.h"
#include "ResponderHostPeer.h"
#include "TolvexDevice.h"
#include "TolvexReplay.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using tolvex::HttpResult;
using tolvex::TolvexDevice;
using tolvex::TolvexEndpoint;
using tolvex::test::pump;

constexpr const char* kReplayNodeIp = "10.66.0.1";
constexpr const char* kReplayMask = "255.255.255.0";
constexpr const char* kNodeMac = "02:66:0A:00:00:01";
constexpr uint16_t kPort = 8081;

nlohmann::json hostConfig() {
  return nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"llrp": {"enabled": false},
                  "tolvex": {"enabled": true, "http_port": 8081}},
    "device": {"rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457}},
               "tolvex": {"device_name": "Replay node", "device_id": 7,
                          "firmware_version": "4.1.0", "web_version": "2.0"},
               "artnet": {"ports": [{"universe": 1}, {"universe": 2, "direction": "input"}]}}
  })");
}

class ResponderTolvexReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_NETNS();
    node = &bed.addNamespace("rtx");
    ours = &bed.addNamespace("ctx");
    bed.addVethPair(*node, "veth-r", *ours, "veth-c");
    node->setMac("veth-r", kNodeMac);
    node->addAddress("veth-r", std::string(kReplayNodeIp) + "/24");
    ours->addAddress("veth-c", "10.66.0.2/24");
    host.start(*node, hostConfig());
    ASSERT_TRUE(host.waitForOutput("Tamsel Tolvex HTTP listening on", 5000)) << host.output();
  }

  // The configuration as the device read it, defaults and derived values included.
  static ResponderConfig deviceConfig() {
    std::ostringstream errors;
    std::optional<ResponderConfig> config =
        ResponderConfig::loadJson(hostConfig(), "device.json", errors);
    if (!config) throw std::runtime_error("configuration refused: " + errors.str());
    return std::move(*config);
  }

  NetnsTestbed bed;
  NetworkNamespace* node = nullptr;
  NetworkNamespace* ours = nullptr;
  responder_test::ResponderHostPeer host{"tolvex-replay"};
  tolvex::test::ScopedHttpClientFactory factory{&makeAsyncTolvexHttpClient};
};

template <class T>
std::optional<T> readBack(TolvexDevice& device,
                          void (TolvexDevice::*getter)(const TolvexDevice::ReadCallback<T>&)
                              const) {
  std::optional<T> value;
  bool done = false;
  (device.*getter)([&](HttpResult result, const T& page) {
    done = true;
    if (result == HttpResult::Success) value = page;
  });
  EXPECT_TRUE(pump(device, [&] { return done; }));
  return value;
}

TEST_F(ResponderTolvexReplay, TheFakeNodesPagesAndPostsHoldForWhatTheEmulationServes) {
  std::unique_ptr<TolvexDevice> device;
  // The client's workers are started with it, so they open their sockets in our namespace.
  ours->run([&] { device = std::make_unique<TolvexDevice>(kReplayNodeIp, kPort, ""); });
  device->setTimeout(2000);

  const auto getters =
      tolvex::test::casesOnPages(tolvex::test::getters(), responder_test::emulatedPages());
  ASSERT_EQ(getters.size(), responder_test::emulatedPages().size());
  const auto outcomes = tolvex::test::readPages(*device, getters);
  for (size_t i = 0; i < getters.size(); ++i) {
    const std::string name = getters[i].name;
    SCOPED_TRACE(name);
    EXPECT_EQ(outcomes[i].calls, 1);
    EXPECT_EQ(outcomes[i].result, HttpResult::Success);
    // A new emulation has no DMX inputs, merges with the record's default values and does not
    // identify: those three pages read as the records' defaults.
    EXPECT_EQ(outcomes[i].isDefault,
              name == "getDmxInputs" || name == "getDmxMerge" || name == "getIdentify");
  }

  const auto writes =
      tolvex::test::casesOnPages(tolvex::test::writeCases(), responder_test::emulatedPosts());
  ASSERT_EQ(writes.size(), 7u);
  for (const auto& write : writes) {
    const std::string what = write.what;
    SCOPED_TRACE(what);
    const std::string page = write.page;
    // Reboot and factory reset run a script, which the device never does: both are refused.
    const bool runsScript = page == "/Reboot_Device" || page == "/Reset_Default";
    EXPECT_EQ(
        tolvex::test::replayWrite(*device, write),
        std::vector<HttpResult>{runsScript ? HttpResult::InternalError : HttpResult::Success});
    // In place of the fake node's request log: the pages show what the post carried.
    if (what == "setIpConfig") {
      EXPECT_EQ(readBack(*device, &TolvexDevice::getIpConfig),
                (tolvex::IpConfig{"192.168.1.5", "255.255.255.0", "", false}));
      EXPECT_EQ(host.fileText("ip"), "192.168.1.5\n255.255.255.0\n");
    } else if (what.rfind("setSettings", 0) == 0) {
      const auto settings = readBack(*device, &TolvexDevice::getSettings);
      ASSERT_TRUE(settings.has_value());
      EXPECT_EQ(settings->deviceName, "Stage Left");
      EXPECT_EQ(settings->deviceId, 12);
      EXPECT_EQ(settings->signalLossHoldTime, 300);
      EXPECT_EQ(settings->deviceType, deviceConfig().tolvex.deviceType) << "not posted";
      EXPECT_EQ(settings->pinNumber, what == "setSettings, Pellow" ? 4711 : 0);
    } else if (what.rfind("setIdentify", 0) == 0) {
      EXPECT_EQ(readBack(*device, &TolvexDevice::getIdentify),
                (tolvex::IdentifyState{uint8_t(what == "setIdentify on" ? 2 : 0)}));
    }
  }
  device.reset();
}

TEST_F(ResponderTolvexReplay, OurManagerRefreshesEveryKindWithoutAnError) {
  responder_test::ManagerReadingAnEmulation reader;
  tolvex::TolvexManager& manager = reader.manager;
  ours->run([&] { ASSERT_NE(manager.addDevice(kReplayNodeIp, kPort, ""), nullptr); });
  // A page the emulation does not serve is missing there, as on a node of another model.
  reader.expectEveryKindRead(kReplayNodeIp, HttpResult::NotFound, deviceConfig(), kReplayMask, kNodeMac);
}

}  // namespace
