#pragma once

// A Tolvex node record filled from the client's fixture pages, each read by the client's own
// page parser, as the manager stores them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "SourceTree.h"
#include "TolvexDeviceInfo.h"
#include "TolvexJsonParser.h"

namespace device_test {

inline std::string tolvexPage(const std::string& name) {
  std::ifstream in(mx::test::sourceTreePath("lib/Tolvex/tolvex/tests/data/pages") / name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture page " << name;
  std::ostringstream body;
  body << in.rdbuf();
  return body.str();
}

template <class T>
T parsedPage(const std::optional<T>& parsed, const std::string& name) {
  EXPECT_TRUE(parsed.has_value()) << name;
  return parsed.value_or(T{});
}

// Every page the view shows, with the settings of `settingsPage` (none for an empty name).
inline tolvex::TolvexDeviceInfo tolvexNodeFromPages(
    const std::string& settingsPage = "Setting.envelope.json") {
  using P = tolvex::TolvexJsonParser;
  tolvex::TolvexDeviceInfo info;
  info.connectionState = tolvex::TolvexConnectionState::Connected;
  const tolvex::DeviceIndex index =
      parsedPage(P::parseIndex(tolvexPage("index.envelope.json")), "index");
  info.macAddress = index.macAddress;
  info.firmwareVersion = index.firmwareVersion;
  info.webVersion = index.webVersion;
  info.onTime = index.onTime;
  info.httpPort = 8080;
  info.basePath = "/web-api";
  if (!settingsPage.empty()) {
    info.settings = parsedPage(P::parseSettings(tolvexPage(settingsPage)), settingsPage);
  }
  info.dmxPorts = parsedPage(P::parseDmxPorts(tolvexPage("DMXPorts.envelope.json")), "ports");
  info.dmxInputs = parsedPage(P::parseDmxInputs(tolvexPage("DMXInputab.json")), "inputs");
  info.dmxMerge = parsedPage(P::parseDmxMerge(tolvexPage("DMXInputMerger.json")), "merge");
  info.ipConfig = parsedPage(P::parseIpConfig(tolvexPage("IP.static.json")), "ip");
  info.networkPorts =
      parsedPage(P::parseNetworkPorts(tolvexPage("NetPortsSet.json")), "switch ports");
  info.networkPortStatus =
      parsedPage(P::parseNetworkPortStatus(tolvexPage("NetPortsGet.json")), "port status");
  info.networkQoS = parsedPage(P::parseNetworkQoS(tolvexPage("NetQosSet.json")), "qos");
  info.networkVlans = parsedPage(P::parseNetworkVlans(tolvexPage("NetVlanSet.json")), "vlans");
  info.networkIgmp = parsedPage(P::parseNetworkIgmp(tolvexPage("NetIgmpSet.json")), "igmp");
  info.networkIgmpGroups =
      parsedPage(P::parseNetworkIgmpGroups(tolvexPage("NetIgmpGroupGet.json")), "groups");
  info.networkDefaultIgmp =
      parsedPage(P::parseNetworkIgmp(tolvexPage("NetIgmpDefault.json")), "default igmp");
  info.cues = parsedPage(P::parseCues(tolvexPage("Cues.json")), "cues");
  info.cueSettings = parsedPage(P::parseCueSettings(tolvexPage("CuesSetting.json")), "cue set");
  info.cueStatus = parsedPage(P::parseCueStatus(tolvexPage("CuesStatus.json")), "cue status");
  info.identify = parsedPage(P::parseIdentify(tolvexPage("Identify.identifying.json")), "id");
  info.presets = parsedPage(P::parseTolvexPresets(tolvexPage("Presets.json")), "presets");
  info.userPresets = parsedPage(P::parseUserPresets(tolvexPage("UserPresets.json")), "user");
  info.remoteInputs = parsedPage(P::parseRemoteInputs(tolvexPage("RemoteInputs.json")), "remote");
  info.remoteInputSettings =
      parsedPage(P::parseRemoteInputSettings(tolvexPage("RemoteInputsSetting.json")), "rm set");
  info.emergencyCue = parsedPage(P::parseEmergencyCue(tolvexPage("EmergencyKey.json")), "emerg");
  info.outputSource = parsedPage(P::parseOutputSource(tolvexPage("OutputSource.json")), "source");
  info.outputPorts = parsedPage(P::parseOutputPorts(tolvexPage("OutputPorts.json")), "outputs");
  return info;
}

}  // namespace device_test
