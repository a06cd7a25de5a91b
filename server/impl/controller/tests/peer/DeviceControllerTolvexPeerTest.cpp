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

#include "TolvexNodeRig.h"

namespace {

using namespace std::chrono_literals;
using namespace org::openapitools::server::model;
using nlohmann::json;
using tolvex::test::FakeTolvexNode;

// The PIN the node's settings page holds and the one a request asks for.
constexpr const char* kPagePin = "4711";
constexpr const char* kAskedPin = "4321";

class DeviceControllerTolvexPeerTest : public ::testing::Test, protected mx::test::TolvexNodeRig {
 protected:
  void SetUp() override { start(fixedPages(), false); }
};

TEST_F(DeviceControllerTolvexPeerTest, SettingsReachTheNodeAndThePinStaysOutOfEveryRecord) {
  const ResolvedDevice device = resolved();
  ASSERT_TRUE(device.tolvexDevice);

  // The page was never read, so it is read before the form is posted. The page shows this
  // name: the node's form carries it first, in the node's order, and the node is known as a
  // Pellow from now on.
  TolvexDeviceSettingsUpdate update;
  update.setDeviceName("Stage Left");
  update.setDisplayTimeout(3);
  ASSERT_EQ(commandResultText(controller_.setSettings(device, update, std::string("set-1"))),
            "set-1");
  json entry = auditEntry("set-1");
  EXPECT_EQ(entry.value("result", ""), "succeeded") << entry;
  EXPECT_EQ(entry.value("property", ""), "tolvexSettings");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /Setting.json", "POST /save_setting",
                                              "GET /Setting.json"}));
  auto form = FakeTolvexNode::form(node_->requests().at(1));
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
  // The pages were never read: the settings (for the universe numbering) and the ports are
  // read before the two forms are posted.
  const std::vector<std::string> paths = sent();
  ASSERT_GE(paths.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 6),
            (std::vector<std::string>{"GET /Setting.json", "GET /DMXPorts.json",
                                      "GET /DMXPortsGet.json", "POST /save_dmx_port",
                                      "POST /save_dmx_port", "GET /DMXPorts.json"}));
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

// A node that keeps what is posted: a later GET of its page (python3's urllib) shows the posted
// fields, and a node that keeps something else reads back as partial.
class DeviceControllerTolvexKeepingPeerTest : public DeviceControllerTolvexPeerTest {
 protected:
  void SetUp() override {}
  void startKeeping(std::vector<std::pair<std::string, std::string>> alter = {}) {
    tolvex::test::FakeTolvexNodeOptions options = fixedPages();
    options.keepPosts = true;
    options.alter = std::move(alter);
    start(options, false);
  }
};

TEST_F(DeviceControllerTolvexKeepingPeerTest, LaterGetsReturnThePostedFields) {
  startKeeping();
  if (IsSkipped()) return;
  const ResolvedDevice device = resolved();
  ASSERT_TRUE(device.tolvexDevice);
  TolvexDeviceSettingsUpdate update;
  update.setDeviceName("Backstage");
  ASSERT_EQ(commandResultText(controller_.setSettings(device, update, std::string("keep-1"))),
            "keep-1");
  EXPECT_EQ(auditEntry("keep-1").value("result", ""), "succeeded");
  EXPECT_EQ(nodePage("/Setting.json")["data"]["DeviceName"], "Backstage");

  TolvexDmxPortUpdate first, second;
  first.setLabel("Front Truss");
  second.setMode(2);
  const CommandResult taken = controller_.setDmxPorts(device, {first, second});
  ASSERT_TRUE(taken.has_value()) << commandResultText(taken);
  EXPECT_EQ(auditEntry(commandResultText(taken)).value("result", ""), "succeeded");
  // What neither entry set keeps the node's value: the second port's label and universe, the
  // first port's mode.
  const json ports = nodePage("/DMXPorts.json")["data"];
  ASSERT_TRUE(ports.is_array() && ports.size() >= 2) << ports;
  EXPECT_EQ(ports[0]["ptLabel"], "Front Truss");
  EXPECT_EQ(ports[0]["ptMode"], 2);
  EXPECT_EQ(ports[0]["ptUniverse"], 1);
  EXPECT_EQ(ports[1]["ptMode"], 2);
  EXPECT_EQ(ports[1]["ptLabel"], "Port B");
  EXPECT_EQ(ports[1]["ptUniverse"], 2);
}

// The first request of a session sets only the PIN, on a settings page never read: the page is
// read first, so the Pellow form carries the PIN and the node's other settings stay.
TEST_F(DeviceControllerTolvexKeepingPeerTest, AFirstPinRequestReachesTheNodeAndKeepsItsSettings) {
  startKeeping();
  if (IsSkipped()) return;
  const ResolvedDevice device = resolved();
  ASSERT_TRUE(device.tolvexDevice);
  TolvexDeviceSettingsUpdate update;
  update.setPinNumber(std::stoi(kAskedPin));
  ASSERT_EQ(commandResultText(controller_.setSettings(device, update, std::string("pin-1"))),
            "pin-1");
  EXPECT_EQ(auditEntry("pin-1").value("result", ""), "succeeded");
  const json settings = nodePage("/Setting.json")["data"];
  EXPECT_EQ(settings["PinNum"], std::stoi(kAskedPin));
  EXPECT_EQ(settings["DeviceName"], "Stage Left");
  EXPECT_EQ(settings["DeviceType"], "TOLVEX Pellow");
}

TEST_F(DeviceControllerTolvexKeepingPeerTest, NodeKeepingSomethingElseReadsPartial) {
  startKeeping({{"DeviceName", "Somewhere Else"}});
  if (IsSkipped()) return;
  const ResolvedDevice device = resolved();
  ASSERT_TRUE(device.tolvexDevice);
  TolvexDeviceSettingsUpdate update;
  update.setDeviceName("Backstage");
  ASSERT_EQ(commandResultText(controller_.setSettings(device, update, std::string("keep-2"))),
            "keep-2");
  EXPECT_EQ(auditEntry("keep-2").value("result", ""), "partial");
  EXPECT_EQ(nodePage("/Setting.json")["data"]["DeviceName"], "Somewhere Else");
}

// A firmware image and a web-interface image in one request: the node takes the firmware,
// reboots with a new version and reports the firmware flag; after the settling time (skipped on
// the controller's clock) the web image follows and is confirmed by the web flag.
class DeviceControllerTolvexUploadPeerTest : public DeviceControllerTolvexPeerTest {
 protected:
  void SetUp() override {}

  void startNode(int webFlag) {
    tolvex::test::FakeTolvexNodeOptions options = fixedPages();
    options.pages.emplace_back("/index.json", "index.envelope.json");
    options.webFlag = webFlag;
    options.versionAfterUpload = "1.5.0";
    start(options, true);
    controller_.setFirmwareUpdateSessionChangedCallback([this](const std::string& id) {
      if (id != kId) return;
      const std::string phase = controller_.getFirmwareUpdateSession(kId).phase;
      std::lock_guard lock(phasesMutex_);
      if (phases_.empty() || phases_.back() != phase) phases_.push_back(phase);
    });
  }
  std::vector<std::string> phases() {
    std::lock_guard lock(phasesMutex_);
    return phases_;
  }
  bool waitForPhase(const std::string& phase, std::chrono::milliseconds limit = 20s) {
    return mx::test::waitUntil(
        [&] {
          const std::vector<std::string> seen = phases();
          return std::find(seen.begin(), seen.end(), phase) != seen.end();
        },
        limit);
  }
  std::vector<json> uploads() { return requestsTo("/upload.cgi"); }
  // A member the node recorded as null reads as empty.
  static std::string text(const json& part, const char* key) {
    const auto found = part.find(key);
    return found != part.end() && found->is_string() ? found->get<std::string>() : "";
  }
  void expectPart(const json& part, const std::string& name, const std::string& fileName,
                  const std::string& type) {
    EXPECT_EQ(text(part, "name"), name) << part;
    EXPECT_EQ(text(part, "filename"), fileName) << part;
    EXPECT_EQ(text(part, "content_type"), type) << part;
  }

  std::mutex phasesMutex_;
  std::vector<std::string> phases_;
  const std::vector<uint8_t> firmware_ = pseudoRandomImage(200 * 1024, 7);
  const std::vector<uint8_t> web_ = pseudoRandomImage(64 * 1024, 11);
};

TEST_F(DeviceControllerTolvexUploadPeerTest, BothHalvesArriveAndTheRequestSucceeds) {
  startNode(1);
  if (IsSkipped()) return;
  const CommandResult taken = controller_.uploadFirmwareAndWebInterface(
      resolved(), firmware_, "fw.bin", web_, "web.bin", std::nullopt);
  ASSERT_TRUE(taken.has_value()) << commandResultText(taken);
  const std::string requestId = commandResultText(taken);
  // A quiet upload is decided after its first 10 s, the web half after the settling time.
  ASSERT_TRUE(waitForPhase("confirming")) << ::testing::PrintToString(phases());
  skippedNs_ += 10'000'000'000;
  ASSERT_TRUE(waitForPhase("settling")) << ::testing::PrintToString(phases());
  EXPECT_TRUE(auditResults(requestId).empty());  // the firmware half alone ends nothing
  skippedNs_ += 30'000'000'000;
  ASSERT_TRUE(waitForPhase("web_confirming")) << ::testing::PrintToString(phases());
  skippedNs_ += 10'000'000'000;
  const json entry = auditEntry(requestId, 30s);
  EXPECT_EQ(entry.value("result", ""), "succeeded") << entry;
  EXPECT_EQ(auditResults(requestId), std::vector<std::string>{"succeeded"});

  const std::vector<json> sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  const std::pair<const std::vector<uint8_t>*, const char*> images[] = {{&firmware_, "fw.bin"},
                                                                        {&web_, "web.bin"}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(images[i].second);
    const json& parts = sent[i].at("parts");
    ASSERT_EQ(parts.size(), 2u);
    expectPart(parts[0], "webUpgradeFile", images[i].second, "application/octet-stream");
    EXPECT_EQ(parts[0].value("size", 0u), images[i].first->size());
    EXPECT_EQ(text(parts[0], "sha256"), sha256Of(*images[i].first));
    expectPart(parts[1], "uploadfile", "", "text/plain");
    EXPECT_EQ(text(parts[1], "text"), "Start Upgrade");
  }

  // The node came back with a new firmware; once it reports again the session reads completed.
  EXPECT_EQ(nodePage("/index.json")["data"]["FirmwareVer"], "1.5.0");
  ASSERT_TRUE(waitForPhase("completed")) << ::testing::PrintToString(phases());
  const std::vector<std::string> expected = {"uploading",     "confirming",     "settling",
                                             "web_uploading", "web_confirming", "completed"};
  std::vector<std::string> seen = phases();
  seen.erase(std::remove(seen.begin(), seen.end(), "rebooting"), seen.end());
  EXPECT_EQ(seen, expected);
  const auto snapshot = controller_.getFirmwareUpdateSession(kId);
  EXPECT_EQ(snapshot.result, "success");
  EXPECT_EQ(snapshot.message, "Web interface update confirmed.");
  EXPECT_FALSE(controller_.isCommunicationPaused());
}

TEST_F(DeviceControllerTolvexUploadPeerTest, UnconfirmedWebHalfDoesNotReadSucceeded) {
  startNode(0);
  if (IsSkipped()) return;
  const CommandResult taken = controller_.uploadFirmwareAndWebInterface(
      resolved(), firmware_, "fw.bin", web_, "web.bin", std::nullopt);
  ASSERT_TRUE(taken.has_value()) << commandResultText(taken);
  const std::string requestId = commandResultText(taken);
  ASSERT_TRUE(waitForPhase("confirming")) << ::testing::PrintToString(phases());
  skippedNs_ += 10'000'000'000;
  ASSERT_TRUE(waitForPhase("settling")) << ::testing::PrintToString(phases());
  skippedNs_ += 30'000'000'000;
  ASSERT_TRUE(waitForPhase("web_confirming")) << ::testing::PrintToString(phases());
  // The node never reports the web flag: the confirmation window closes.
  skippedNs_ += 180'000'000'000;
  const json entry = auditEntry(requestId, 30s);
  EXPECT_EQ(entry.value("result", ""), "partial") << entry;
  EXPECT_EQ(auditResults(requestId), std::vector<std::string>{"partial"});
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(controller_.getFirmwareUpdateSession(kId).message,
            "Web interface file was accepted, but the final state could not be confirmed. The "
            "update may still have worked.");
}

// The node takes a new address and from then on answers only there: the controller keeps
// the device under its id and polls it at the new address.
TEST_F(DeviceControllerTolvexUploadPeerTest, IpChangeFollowsTheNodeToItsNewAddress) {
  startNode(1);
  if (IsSkipped()) return;
  const uint16_t port = node_->port();
  TolvexIpConfigUpdate update;
  update.setIpAddress("127.0.0.3");
  update.setSubnetMask("255.0.0.0");
  update.setGateway("127.0.0.1");
  update.setIsDhcp(false);
  const CommandResult taken = controller_.setIpConfig(resolved(), update);
  ASSERT_TRUE(taken.has_value()) << commandResultText(taken);
  ASSERT_TRUE(mx::test::waitUntil([&] { return !requestsTo("/save_info").empty(); }, 10s));
  bool posted = false;
  for (const auto& [key, value] : FakeTolvexNode::form(requestsTo("/save_info").front()))
    posted |= key == "ipaddress" && value == "127.000.000.003";  // the node's own form
  EXPECT_TRUE(posted) << requestsTo("/save_info").front().dump();

  tolvex::test::FakeTolvexNodeOptions moved = fixedPages();
  moved.address = "127.0.0.3";
  moved.port = port;
  moved.pages.emplace_back("/index.json", "index.envelope.json");
  node_ = std::make_unique<FakeTolvexNode>(moved);  // the old address goes quiet
  EXPECT_EQ(auditEntry(commandResultText(taken)).value("result", ""), "succeeded");

  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        const ResolvedDevice device = resolved();
        return device.tolvexDevice && device.tolvexDevice->ip() == "127.0.0.3";
      },
      15s));
  const ResolvedDevice device = resolved();
  ASSERT_NE(device.unifiedDevice, nullptr);
  EXPECT_EQ(device.unifiedDevice->getId().getUuid(), kUuid);
  EXPECT_EQ(StringFunctions::ipv4ToString(device.unifiedDevice->getId().getIp()), "127.0.0.3");
  // Polled there: the manager reads the node's pages at the new address.
  EXPECT_TRUE(mx::test::waitUntil(
      [&] {
        for (const json& r : node_->requests())
          if (r.at("method") == "GET") return true;
        return false;
      },
      20s))
      << ::testing::PrintToString(sent());
}

}  // namespace
