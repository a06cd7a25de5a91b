// The device controller's Tolvex page operations, end to end: controller, the device-family
// runner, the real coordinator and tracker with commands.log, the server program's own HTTP
// client and the python3 stand-in node on loopback. The node serves fixed pages, so a change
// that the page shows reads "succeeded" and any other "partial".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTolvexHttpClient.h"
#include "CapturedLogLines.h"
#include "CommandAuditLog.h"
#include "CommandCoordinator.h"
#include "ControllerTestWorld.h"
#include "FakeTolvexNode.h"
#include "HttpClientFactory.h"
#include "ITolvexGateway.h"
#include "ProcessRunner.h"
#include "PropertyUpdateTracker.h"
#include "StoreTestSupport.h"
#include "TolvexCommandRunner.h"
#include "TolvexDeviceInfo.h"
#include "UIDeviceRegistry.h"
#include "UnifiedDevice.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace org::openapitools::server::model;
using nlohmann::json;
using tolvex::test::FakeTolvexNode;

constexpr Uuid kUuid = {0x5c, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x61,
                        0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0x01};
constexpr const char* kId = "5c1b2c3d-4e5f-4061-8293-a4b5c6d7e801";
// The PIN the node's settings page holds and the one a request asks for.
constexpr const char* kPagePin = "4711";
constexpr const char* kAskedPin = "4321";

class NoRefreshGateway : public ITolvexGateway {
 public:
  void requestRefresh(const std::string&, uint32_t) override {}
  void resetRefreshState(const std::string&) override {}
  void holdRefresh(const std::string&, int64_t) override {}
  void setRefreshPaused(const std::string&, bool) override {}
};

// Every activity entry, as the text of its values.
class RecordingActivity : public IDeviceActivityLogger {
 public:
  void onEvent(DeviceActivityEvent event) override {
    std::lock_guard lock(mutex_);
    std::visit(
        [&](const auto& e) {
          std::string text = e.deviceId;
          if constexpr (requires { e.previousValue; }) {
            text += " " + e.previousValue.get().dump() + " " + e.newValue.get().dump();
          }
          if constexpr (requires { e.details; }) text += " " + e.summary + " " + e.details;
          entries_.push_back(text);
        },
        event);
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class DeviceControllerTolvexPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MX_SKIP_WITHOUT_PROGRAM("python3");
    previous_ = tolvex::httpClientFactory();
    tolvex::setHttpClientFactory(&makeAsyncTolvexHttpClient);
    tolvex::test::FakeTolvexNodeOptions options;
    options.pages = {{"/Setting.json", "Setting.envelope.json"},
                     {"/DMXPorts.json", "DMXPorts.envelope.json"}};  // the others by file name
    node_ = std::make_unique<FakeTolvexNode>(options);
    auditPath_ = (folder_.path() / "commands.log").string();
    auditLog_ = std::make_unique<CommandAuditLog>(auditPath_);
    tracker_.setAuditLog(auditLog_.get());

    ASSERT_EQ(node_->address(), "127.0.0.2");
    const IPv4 address = IPv4::fromOctets(127, 0, 0, 2);
    info_.connectionState = tolvex::TolvexConnectionState::Connected;
    UnifiedDevice device(UnifiedDeviceId(kUuid, address, RdmUid(), AcnCid{}));
    device.addDevice(UnifiedDevice::Protocol::TOLVEX, &info_);
    ASSERT_TRUE(world_.managers.unified.addDevice(device));
    ASSERT_NE(world_.managers.tolvex.addDevice(node_->address(), node_->port(), ""), nullptr);
    world_.managers.tolvex.getSharedDevice(node_->address())->setTimeout(2000);

    // The runtime's tick loop: the core delivers the HTTP completions under its tick lock,
    // then the device controller ticks.
    ticker_ = std::thread([this] {
      while (!stop_.load()) {
        {
          TickLock lock = world_.managers.lockTick();
          world_.managers.tolvex.dispatchHttpCompletions();
        }
        controller_.tick();
        std::this_thread::sleep_for(5ms);
      }
    });
  }

  void TearDown() override {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
    node_.reset();
    tolvex::setHttpClientFactory(previous_);
  }

  ResolvedDevice resolved() { return controller_.resolveDevice(kId); }

  // The request's commands.log entry, read by python3's json: {"result", "property"}.
  json auditEntry(const std::string& requestId) {
    json found;
    mx::test::waitUntil(
        [&] {
          const mx::test::ProcessResult read =
              mx::test::runProcess({"python3", "-c",
                                    "import json, sys\n"
                                    "for line in open(sys.argv[1], encoding='utf-8'):\n"
                                    "    e = json.loads(line)\n"
                                    "    if e.get('request_id') == sys.argv[2]:\n"
                                    "        print(json.dumps({'result': e.get('result'),"
                                    " 'property': e.get('property')}))\n",
                                    auditPath_, requestId});
          if (read.exitCode != 0 || read.output.empty()) {
            std::this_thread::sleep_for(50ms);
            return false;
          }
          found = json::parse(read.output.substr(0, read.output.find('\n')));
          return true;
        },
        10s);
    return found;
  }

  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const json& r : node_->requests())
      out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>());
    return out;
  }

  std::string fileText(const std::string& path) const {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  mx::test::CapturedLogLines logs_;
  store_test::TempFolder folder_;
  std::string auditPath_;
  tolvex::HttpClientFactory previous_ = nullptr;
  std::unique_ptr<FakeTolvexNode> node_;
  tolvex::TolvexDeviceInfo info_;
  mx::test::ControllerWorld world_;  // device tables and the unused Art-Net and RDM runners
  CommandCoordinator coordinator_;
  UIDeviceRegistry registry_;
  RecordingActivity activity_;
  PropertyUpdateTracker tracker_{registry_, activity_};
  std::unique_ptr<CommandAuditLog> auditLog_;
  NoRefreshGateway gateway_;
  TolvexCommandRunner runner_{gateway_, coordinator_};
  DeviceController controller_{world_.managers,
                               world_.network,
                               world_.profiles,
                               coordinator_,
                               tracker_,
                               tracker_,
                               world_.artNetRunner,
                               world_.rdmRunner,
                               runner_,
                               mx::test::ControllerWorld::kWatchdogNs,
                               DeviceController::Clock{}};
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

TEST_F(DeviceControllerTolvexPeerTest, SettingsReachTheNodeAndThePinStaysOutOfEveryRecord) {
  const ResolvedDevice device = resolved();
  ASSERT_TRUE(device.tolvexDevice);

  // The page shows this name: the node's form carries it first, in the node's order, and the
  // read-back keeps the page, so the node is known as a Pellow from now on.
  TolvexDeviceSettingsUpdate update;
  update.setDeviceName("Stage Left");
  update.setDisplayTimeout(3);
  ASSERT_EQ(commandResultText(controller_.setSettings(device, update, std::string("set-1"))),
            "set-1");
  json entry = auditEntry("set-1");
  EXPECT_EQ(entry.value("result", ""), "succeeded") << entry;
  EXPECT_EQ(entry.value("property", ""), "tolvexSettings");
  EXPECT_EQ(sent(), (std::vector<std::string>{"POST /save_setting", "GET /Setting.json"}));
  auto form = FakeTolvexNode::form(node_->requests().at(0));
  ASSERT_FALSE(form.empty());
  EXPECT_EQ(form.at(0), (std::pair<std::string, std::string>{"DeviceName", "Stage Left"}));

  // The PIN the page holds goes to the Pellow node and reads back.
  node_->clearRequests();
  update.setPinNumber(std::stoi(kPagePin));
  ASSERT_EQ(commandResultText(controller_.setSettings(device, update, std::string("set-2"))),
            "set-2");
  entry = auditEntry("set-2");
  EXPECT_EQ(entry.value("result", ""), "succeeded") << entry;
  ASSERT_FALSE(node_->requests().empty());
  form = FakeTolvexNode::form(node_->requests().at(0));
  bool pinPosted = false;
  for (const auto& [key, value] : form) pinPosted |= key == "PinNum" && value == kPagePin;
  EXPECT_TRUE(pinPosted);

  // A name the node does not keep, and another PIN: the read-back tells.
  node_->clearRequests();
  update.setDeviceName("Elsewhere");
  update.setPinNumber(std::stoi(kAskedPin));
  ASSERT_EQ(commandResultText(controller_.setSettings(device, update, std::string("set-3"))),
            "set-3");
  entry = auditEntry("set-3");
  EXPECT_EQ(entry.value("result", ""), "partial") << entry;

  // Neither PIN is in a log record, an activity entry or commands.log.
  const std::string audit = fileText(auditPath_);
  EXPECT_NE(audit.find("set-3"), std::string::npos);
  for (const char* pin : {kPagePin, kAskedPin}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(audit.find(pin), std::string::npos) << audit;
    for (const OVLogging::Record& record : logs_.records())
      EXPECT_EQ(record.message.find(pin), std::string::npos) << record.message;
    for (const std::string& text : activity_.entries())
      EXPECT_EQ(text.find(pin), std::string::npos) << text;
  }
  // The values themselves are there, so a PIN among them would have been seen.
  bool valuesShown = false;
  for (const std::string& text : activity_.entries())
    valuesShown |= text.find("Stage Left") != std::string::npos;
  EXPECT_TRUE(valuesShown);
}

TEST_F(DeviceControllerTolvexPeerTest, TwoChangedDmxPortsAreBothPostedAndVerified) {
  const ResolvedDevice device = resolved();
  ASSERT_TRUE(device.tolvexDevice);
  TolvexDmxPortUpdate first, second;
  first.setLabel("Port A");  // both as the page shows them
  second.setMode(1);
  const CommandResult taken = controller_.setDmxPorts(device, {first, second});
  ASSERT_TRUE(taken.has_value()) << commandResultText(taken);
  const json entry = auditEntry(commandResultText(taken));
  EXPECT_EQ(entry.value("result", ""), "succeeded") << entry;
  const std::vector<std::string> paths = sent();
  ASSERT_GE(paths.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
            (std::vector<std::string>{"POST /save_dmx_port", "POST /save_dmx_port",
                                      "GET /DMXPorts.json"}));
}

// A switch port renamed to what the page shows, then to a name the node does not keep; a cue
// option as the cue list shows it.
TEST_F(DeviceControllerTolvexPeerTest, SwitchPortRenameAndCueOption) {
  const ResolvedDevice device = resolved();
  ASSERT_TRUE(device.tolvexDevice);
  TolvexNetworkPort port;
  port.setPtNetPortActive(1);
  port.setPtNetPortName("Uplink");
  port.setPtNetPortRate(3);
  port.setPtNetPortDuplex(1);
  port.setPtNetVlanTag(6);
  port.setPtNetPseSupply(0);
  port.setPtNetPseMode(1);
  port.setPtNetPseMaxWatt(30);
  CommandResult taken = controller_.setNetworkPorts(device, {port});
  ASSERT_TRUE(taken.has_value()) << commandResultText(taken);
  json entry = auditEntry(commandResultText(taken));
  EXPECT_EQ(entry.value("result", ""), "succeeded") << entry;
  std::vector<std::string> paths = sent();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front().rfind("POST ", 0), 0u) << paths.front();
  bool named = false;
  for (const auto& [key, value] : FakeTolvexNode::form(node_->requests().at(0)))
    named |= value == "Uplink";
  EXPECT_TRUE(named);

  node_->clearRequests();
  port.setPtNetPortName("Stage Box");
  taken = controller_.setNetworkPorts(device, {port});
  ASSERT_TRUE(taken.has_value()) << commandResultText(taken);
  entry = auditEntry(commandResultText(taken));
  EXPECT_EQ(entry.value("result", ""), "partial") << entry;

  // The second cue as the cue list shows it; the list is read first, as it never was.
  node_->clearRequests();
  TolvexCueOption option;
  option.setCueNumber(2);
  option.setName("B");
  option.setFadeTime(10);
  taken = controller_.setCueOption(device, option);
  ASSERT_TRUE(taken.has_value()) << commandResultText(taken);
  entry = auditEntry(commandResultText(taken));
  EXPECT_EQ(entry.value("result", ""), "succeeded") << entry;
  paths = sent();
  EXPECT_NE(std::find(paths.begin(), paths.end(), "GET /Cues.json"), paths.end());
}

}  // namespace
