// The whole controller polling olad's dummy RDM responders behind its Art-Net node, ticked
// every 10 ms on real time in a namespace of its own: one poller per responder, their records
// filled with what ola_rdm_get prints, the sensor responder's readings in the sensor history,
// and no step over its budget.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BoostUdpFactory.h"
#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "ControllerTestPlatform.h"
#include "LiveController.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"
#include "WaitUntil.h"

namespace {

using controller_test::eventRecords;
using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;
using Clock = std::chrono::steady_clock;

const IPv4 kPollingOurIp = IPv4::fromOctets(10, 73, 0, 1);
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPollingStepTimesHold = false;
#else
constexpr bool kPollingStepTimesHold = true;
#endif

using mx::test::waitUntil;

// ola_rdm_get prints a label as it is and a number after its name ("DMX Address: 1").
std::string olaValue(const std::string& output, bool named = false) {
  const size_t colon = output.find(": ");
  std::string value = named && colon != std::string::npos ? output.substr(colon + 2) : output;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// ola_rdm_get's DEVICE_INFO lines "Name: value", as numbers by name; its text fields
// (the product category) left out.
std::map<std::string, long> olaNumbers(const std::string& output) {
  std::map<std::string, long> numbers;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string value = olaValue(line.substr(colon + 2));
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 10);
    if (!value.empty() && end != nullptr && *end == '\0') numbers[line.substr(0, colon)] = number;
  }
  return numbers;
}

// The same fields of our record, under ola_rdm_get's names.
std::map<std::string, long> deviceInfoOf(const RdmDevice& record) {
  return {{"Protocol Major", record.rdmProtocolVersion[0]},
          {"Protocol Minor", record.rdmProtocolVersion[1]},
          {"Device Model", record.deviceModelId},
          {"Software Version", long(record.softwareVersionId)},
          {"DMX Footprint", record.dmxFootprint},
          {"Current Personality", record.currentPersonality},
          {"Personality Count", record.personalityCount},
          {"DMX Start Address", record.dmxStartAddress},
          {"Sub Device Count", record.subDeviceCount},
          {"Sensor Count", record.sensorCount}};
}

TEST(OVControllerRdmPollingOlaPeerTest, EveryResponderIsPolledIntoItsRecord) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  NetnsTestbed bed;
  NetworkNamespace& ours = bed.addNamespace("mx");
  NetworkNamespace& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.73.0.1/24");
  peer.addAddress("veth-o", "10.73.0.2/24");
  mx::test::OlaPeer ola(peer);
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  // Every ArtRdm we send, as tshark decodes its RDM: command class, checksum status, PID.
  auto tshark =
      peer.spawn({"tshark", "-l", "-n", "-i", "veth-o", "-f", "udp dst port 6454", "-Y",
                  "artnet.header.opcode == 0x8300 && ip.src == 10.73.0.1", "-T", "fields", "-E",
                  "separator=|", "-e", "rdm.cc", "-e", "rdm.checksum.status", "-e", "rdm.pid"});
  ASSERT_TRUE(tshark->waitForOutput("Capture started", 15000)) << tshark->output();

  mx::test::CapturedLogLines log;
  fakes::FakeLinkManager links;
  links.addLink("veth-m", kPollingOurIp, IPv4::fromOctets(255, 255, 255, 0));
  OVConcreteSystemTime time;
  BoostUdpFactory factory;
  OVControllerPlatform platform = controller_test::fakePlatform(time, factory, {});
  platform.socketMode = 0;  // one socket per link
  controller_test::LiveController controller(ours, platform, [](OVController& made) {
    made.pollManager().setSensorPollingInterval({10, true});
  });

  const std::vector<RdmUid> responders = {RdmUid(0x7A70, 0xFFFFFF00), RdmUid(0x7A70, 0xFFFFFF01),
                                          RdmUid(0x7A70, 0xFFFFFF02), RdmUid(0x7A70, 0xFFFFFF03),
                                          RdmUid(0x7A70, 0xFFFFFF04), RdmUid(0x7A70, 0xFFFFFF05)};
  ASSERT_TRUE(
      waitUntil([&] { return controller->pollManager().pollerCount() >= responders.size(); },
                std::chrono::seconds(20)))
      << ola.log();
  EXPECT_EQ(controller->pollManager().pollerCount(), responders.size()) << "one poller each";

  // What ola_rdm_get prints for each responder; an empty text where it has no value.
  struct Expected {
    std::string label, manufacturer, software, address;
    std::map<std::string, long> deviceInfo;
  };
  std::vector<Expected> expected;
  for (const RdmUid& uid : responders) {
    const std::string uidText = StringFunctions::rdmUidToString(uid);
    const auto label = ola.rdmGet(1, uidText, "device_label");
    const auto manufacturer = ola.rdmGet(1, uidText, "manufacturer_label");
    const auto software = ola.rdmGet(1, uidText, "software_version_label");
    const auto address = ola.rdmGet(1, uidText, "dmx_start_address");
    const auto deviceInfo = ola.rdmGet(1, uidText, "device_info");
    const bool hasAddress = address.ok() && address.output.find("NACK") == std::string::npos;
    expected.push_back({label.ok() ? olaValue(label.output) : "", olaValue(manufacturer.output),
                        olaValue(software.output), hasAddress ? olaValue(address.output, true) : "",
                        olaNumbers(deviceInfo.output)});
    ASSERT_EQ(expected.back().deviceInfo.size(), deviceInfoOf(RdmDevice{}).size())
        << deviceInfo.output;
  }
  const auto matches = [&](size_t i, const RdmDevice& record) {
    return (expected[i].label.empty() || rdmLabelText(record.deviceLabel) == expected[i].label) &&
           rdmLabelText(record.manufacturerLabel) == expected[i].manufacturer &&
           rdmLabelText(record.softwareVersionLabel) == expected[i].software &&
           (expected[i].address.empty() ||
            std::to_string(record.dmxStartAddress) == expected[i].address) &&
           deviceInfoOf(record) == expected[i].deviceInfo;
  };
  // Within a minute every responder's record holds them.
  const auto allRead = [&] {
    for (size_t i = 0; i < responders.size(); ++i) {
      const auto record = controller->rdmDevices().copyRemoteDevice(responders[i]);
      if (!record || !matches(i, *record)) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitUntil(allRead, std::chrono::seconds(60)));
  bool sensorSeen = false;
  for (size_t i = 0; i < responders.size(); ++i) {
    const RdmUid& uid = responders[i];
    SCOPED_TRACE(StringFunctions::rdmUidToString(uid));
    const auto record = controller->rdmDevices().copyRemoteDevice(uid);
    ASSERT_TRUE(record);
    if (!expected[i].label.empty()) {
      EXPECT_EQ(rdmLabelText(record->deviceLabel), expected[i].label);
    }
    EXPECT_EQ(rdmLabelText(record->manufacturerLabel), expected[i].manufacturer);
    EXPECT_EQ(rdmLabelText(record->softwareVersionLabel), expected[i].software);
    if (!expected[i].address.empty()) {
      EXPECT_EQ(std::to_string(record->dmxStartAddress), expected[i].address);
    }
    EXPECT_EQ(deviceInfoOf(*record), expected[i].deviceInfo) << "DEVICE_INFO as olad reports it";

    // The sensor responder: its readings reach the history, scaled by their prefix.
    if (record->sensorCount == 0) continue;
    const auto sampled = [&] { return !controller->pollManager().sensorHistory(uid, 0).empty(); };
    ASSERT_TRUE(waitUntil(sampled, std::chrono::seconds(30)));
    const auto history = controller->pollManager().sensorHistory(uid, 0);
    const auto now = controller->rdmDevices().copyRemoteDevice(uid);
    const SensorDefinition* definition = now->sensors.findValue(0);
    ASSERT_NE(definition, nullptr);
    if (definition->prefix == 0) {
      EXPECT_EQ(history.back().value, double(history.back().present));
    }
    EXPECT_GT(history.back().time, 0);
    sensorSeen = true;
  }
  EXPECT_TRUE(sensorSeen) << "olad's sensor responder";

  // Each poll request on the wire is an RDM GET with a good checksum.
  tshark->waitForOutput("\x01", 500);  // takes in what it wrote meanwhile
  std::istringstream lines(tshark->output());
  std::string line;
  size_t requests = 0;
  while (std::getline(lines, line)) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;  // tshark's own remarks
    const size_t second = line.find('|', bar + 1);
    const std::string cc = line.substr(0, bar);
    const std::string status = line.substr(bar + 1, second - bar - 1);
    EXPECT_TRUE(cc == "0x20" || cc == "32") << line;
    EXPECT_EQ(status, "1") << line << " (1: good)";
    ++requests;
  }
  EXPECT_GE(requests, responders.size() * 4) << tshark->output();

  const auto exceeded = eventRecords(log, "controller.watchdog.tick_exceeded");
  if (kPollingStepTimesHold) {
    EXPECT_TRUE(exceeded.empty()) << exceeded[0].text;
  } else {
    std::cout << "sanitizer build: " << exceeded.size() << " steps over budget (not checked)\n";
  }
}

}  // namespace
