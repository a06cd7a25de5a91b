// Our own Tolvex device client against the device's Tolvex listener on loopback: every page
// the emulation serves reads as a node's page, and the writes and the upload the controller
// sends are taken.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "../ResponderTestDevice.h"
#include "AsyncTolvexHttpClient.h"
#include "CapturedLogLines.h"
#include "HttpClientFactory.h"
#include "LoopbackHttp.h"
#include "Sha256.h"
#include "TolvexDevice.h"
#include "WaitUntil.h"

namespace {

using namespace responder_test;
using tolvex::HttpResult;
using tolvex::TolvexDevice;

using loopback_http::unusedPort;

bool pump(TolvexDevice& client, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    client.dispatchHttpCompletions();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

class ResponderTolvexClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousFactory = tolvex::httpClientFactory();
    tolvex::setHttpClientFactory(&makeAsyncTolvexHttpClient);
    port = unusedPort();
    ResponderConfig config = device.baseConfig();
    config.tolvex.enabled = true;
    config.tolvex.bindAddress = "127.0.0.1";
    config.tolvex.httpPort = port;
    config.tolvex.deviceName = "Stage left";
    config.softwareExtractionPath = (device.folder / "update").string();
    config.demoAcceptUploads = true;
    device.httpListeners = true;
    ASSERT_TRUE(device.start(std::move(config))) << device.errors.str();
    ASSERT_TRUE(mx::test::waitUntil(
        [&] { return !log.linesWith("Tamsel Tolvex HTTP listening on").empty(); }));
    client = std::make_unique<TolvexDevice>("127.0.0.1", port, "");
    client->setTimeout(3000);
  }
  void TearDown() override {
    client.reset();
    tolvex::setHttpClientFactory(previousFactory);
  }

  template <class T>
  std::pair<HttpResult, T> read(void (TolvexDevice::*getter)(const TolvexDevice::ReadCallback<T>&)
                                    const) {
    std::optional<std::pair<HttpResult, T>> outcome;
    (client.get()->*getter)(
        [&](HttpResult result, const T& value) { outcome.emplace(result, value); });
    EXPECT_TRUE(pump(*client, [&] { return outcome.has_value(); }));
    return outcome.value_or(std::pair<HttpResult, T>{HttpResult::Timeout, T{}});
  }
  HttpResult write(const std::function<void(const TolvexDevice::Completion&)>& start) {
    std::optional<HttpResult> outcome;
    start([&](HttpResult result) { outcome = result; });
    EXPECT_TRUE(pump(*client, [&] { return outcome.has_value(); }));
    return outcome.value_or(HttpResult::Timeout);
  }

  mx::test::CapturedLogLines log;
  TestDevice device;
  tolvex::HttpClientFactory previousFactory = nullptr;
  uint16_t port = 0;
  std::unique_ptr<TolvexDevice> client;
};

TEST_F(ResponderTolvexClientTest, PagesReadAsANodesPages) {
  const auto [indexResult, index] = read(&TolvexDevice::getIndex);
  EXPECT_EQ(indexResult, HttpResult::Success);
  EXPECT_EQ(index.rdmUid, "7FF0:10000001");
  EXPECT_EQ(index.macAddress, "02:42:0a:00:00:05");
  const auto [ipResult, ipConfig] = read(&TolvexDevice::getIpConfig);
  EXPECT_EQ(ipResult, HttpResult::Success);
  EXPECT_EQ(ipConfig.ipAddress, "10.0.0.5");
  EXPECT_FALSE(ipConfig.dhcp);
  const auto [settingsResult, settings] = read(&TolvexDevice::getSettings);
  EXPECT_EQ(settingsResult, HttpResult::Success);
  EXPECT_EQ(settings.deviceName, "Stage left");
  EXPECT_EQ(read(&TolvexDevice::getIdentify).first, HttpResult::Success);
  const auto [portsResult, ports] = read(&TolvexDevice::getDmxPorts);
  EXPECT_EQ(portsResult, HttpResult::Success);
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(read(&TolvexDevice::getDmxInputs).first, HttpResult::Success);
  const auto [mergeResult, merge] = read(&TolvexDevice::getDmxMerge);
  EXPECT_EQ(mergeResult, HttpResult::Success);  // the client's spelling of the merge page
  EXPECT_EQ(merge.rangeTo, 512);
  EXPECT_EQ(read(&TolvexDevice::getUpdateTips).first, HttpResult::Success);
}

TEST_F(ResponderTolvexClientTest, WritesAndUploadAreTaken) {
  tolvex::IpConfig ipConfig;
  ipConfig.ipAddress = "10.0.0.8";
  ipConfig.netmask = "255.255.255.0";
  EXPECT_EQ(write([&](auto done) { client->setIpConfig(ipConfig, done); }), HttpResult::Success);
  EXPECT_EQ(read(&TolvexDevice::getIpConfig).second.ipAddress, "10.0.0.8");

  tolvex::DeviceSettings settings = read(&TolvexDevice::getSettings).second;
  settings.deviceName = "Renamed";
  settings.displayBrightness = 9;
  EXPECT_EQ(write([&](auto done) { client->setSettings(settings, done); }), HttpResult::Success);
  const tolvex::DeviceSettings stored = read(&TolvexDevice::getSettings).second;
  EXPECT_EQ(stored.deviceName, "Renamed");
  EXPECT_EQ(stored.displayBrightness, 9);

  EXPECT_EQ(write([&](auto done) { client->setIdentify(true, done, "r1"); }), HttpResult::Success);
  EXPECT_EQ(read(&TolvexDevice::getIdentify).second.identifyStatus, 2);

  const std::vector<uint8_t> image(150000, 0xA5);
  EXPECT_EQ(write([&](auto done) { client->uploadFirmware(image, "fw.bin", {}, done); }),
            HttpResult::Success);
  const TolvexUploadStatus status = device.app->tolvexUploadStatus();
  EXPECT_EQ(status.state, TolvexUploadState::Stored);
  EXPECT_EQ(status.sha256, sha256Hex(std::string(image.begin(), image.end())));
  const auto [infoResult, info] = read(&TolvexDevice::getUploadInfo);
  EXPECT_EQ(infoResult, HttpResult::Success);
  EXPECT_NE(info.find("<p>d_fwuploadflag=1</p>"), std::string::npos) << info;
}

}  // namespace
