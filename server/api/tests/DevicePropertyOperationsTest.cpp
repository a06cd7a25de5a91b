#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "DeviceOperationRows.h"

namespace {

using mx::test::ApiWorld;
using mx::test::Links;
using namespace mx::test::rows;

TEST(DeviceOperations, CommonFrame) {
  struct Op {
    const char* name;
    Operation operation;
    const char* property;
    const char* summary;
    bool logsNotFound;
  };
  const Op ops[] = {
      {"name", name("Stage left"), "artnetLongName", "Device name update rejected", false},
      {"address", address(1), "dmxAddress", "DMX start address update rejected", true},
      {"personality", personality(1), "dmxPersonality", "DMX personality update rejected", true},
      {"identify", identify("on"), "identify", "Identify rejected", true},
      {"ip", ipConfig({{"ipMode", "dhcp"}}), "ipConfig", "IP config update rejected", true},
      {"port", artNetPort({{"index", 0}, {"universe", 1}}), "artNetPort",
       "Art-Net port update rejected", true},
      {"factory reset", factoryReset(), "tolvexFactoryReset", "Factory reset rejected", true},
      {"reboot", reboot(), "tolvexReboot", "Reboot rejected", true},
  };
  Links readOnly = kEverything;
  readOnly.readOnly = true;
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    {
      SCOPED_TRACE("paused, before the id is parsed");
      ApiWorld w;
      w.controller.paused = true;
      w.setDevice(kEverything);
      w.check(op.operation(w.api, "not-a-uuid"),
              {"409", "Device communication is paused for a firmware update", {}, {}, {}});
    }
    {
      SCOPED_TRACE("no UUID");
      ApiWorld w;
      w.setDevice(kEverything);
      w.check(op.operation(w.api, "not-a-uuid"),
              {"400", "Invalid uuid", {}, {}, {"rejected: Could not parse device ID as UUID"}});
    }
    {
      SCOPED_TRACE("unknown device");
      ApiWorld w;
      w.setDevice(kEverything);
      std::vector<std::string> records = {"requested"};
      if (op.logsNotFound) records.push_back("rejected: Device not found");
      w.check(op.operation(w.api, ApiWorld::kUnknownId),
              {"404", "Device not found", {}, {}, records});
    }
    {
      SCOPED_TRACE("read-only");
      ApiWorld w;
      w.setDevice(readOnly);
      w.check(op.operation(w.api, ApiWorld::kId),
              {"403",
               "Device is in read-only mode",
               {},
               {std::string(op.property) + "|" + op.summary + "|Device is in read-only mode"},
               {"requested"}});
    }
  }
}

TEST(DeviceOperations, RecordsCarryTheScopeAndTheThreadGetsItsContextBack) {
  ApiWorld w;
  w.setDevice(kArtNetRdm);
  const Reply reply = address(7)(w.api, ApiWorld::kId);
  const auto lines = w.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const json& line : lines) {
    EXPECT_EQ(line.value("event", ""), "api.device.property_change");
    EXPECT_EQ(line.value("origin", ""), "api.device.property_change");
    EXPECT_EQ(line.value("device_id", ""), ApiWorld::kId);
    EXPECT_EQ(line.value("request_id", ""), lines[0].value("request_id", "-"));
  }
  EXPECT_EQ(lines[1]["metadata"].value("address", ""), "7");
  // Records name the operation that wrote them.
  for (const json& line : lines) {
    EXPECT_EQ(line.value("fn", "").rfind("deviceDeviceIdDmxStartAddressPost@", 0), 0u)
        << line.value("fn", "");
  }
  OVLOG(2).message("after");
  EXPECT_FALSE(w.lines().back().contains("request_id"));
  EXPECT_EQ(reply.getStatus(), "200");
}

TEST(DeviceOperations, DeviceName) {
  const std::string s32(32, 'r'), s33(33, 'r'), s40(40, 'r'), s63(63, 'a'), s64(64, 'a'),
      s65(65, 's');
  const model::DeviceNameProtocol rdm(Protocol::RDM), artnet(Protocol::ARTNET), all(Protocol::ALL),
      invalid;
  const CommandResult pending = failure(DeviceError::AlreadyPending);
  const std::string failed =
      "artnetLongName|Device name update failed|Failed to update device name";
  const Row rows[] = {
      {"bad protocol before resolution",
       kRdm,
       name("x", invalid),
       {"400", "protocol must be one of: all, rdm, artnet", {}, {}, {"requested"}},
       {},
       ApiWorld::kUnknownId},
      {"empty name before resolution",
       kRdm,
       name(""),
       {"400", "deviceName is required", {}, {}, {"requested"}},
       {},
       ApiWorld::kUnknownId},
      {"absent protocol is all: RDM first of RDM and Art-Net",
       kArtNetRdm,
       name("Spot"),
       {"200", "Command executed successfully", {"setDeviceLabel Spot $rid"}, {}, {"requested"}}},
      {"protocol all alike",
       kArtNetRdm,
       name("Spot", all),
       {"200", "Command executed successfully", {"setDeviceLabel Spot $rid"}, {}, {"requested"}}},
      {"protocol artnet: Art-Net alone",
       kArtNetRdm,
       name("Spot", artnet),
       {"200", "Command executed successfully", {"setLongName Spot $rid"}, {}, {"requested"}}},
      {"walk: Sig-Net fails, Tolvex succeeds",
       kEverything,
       name("Spot"),
       {"200",
        "Command executed successfully",
        {"setDeviceName Spot $rid", "setSettings $rid"},
        {},
        {"requested"}},
       {{"setDeviceName", pending}}},
      {"walk: Tolvex disabled is skipped, RDM fails, Art-Net succeeds",
       kEverything,
       name("Spot"),
       {"200",
        "Command executed successfully",
        {"setDeviceName Spot $rid", "setDeviceLabel Spot $rid", "setLongName Spot $rid"},
        {},
        {"requested"}},
       {{"setDeviceName", pending}, {"setDeviceLabel", pending}},
       ApiWorld::kId,
       false},
      {"walk: every path fails",
       kEverything,
       name("Spot"),
       {"400",
        "Failed to update device name",
        {"setDeviceName Spot $rid", "setSettings $rid", "setDeviceLabel Spot $rid",
         "setLongName Spot $rid"},
        {failed},
        {"requested", "failed: Failed to update device name"}},
       {{"setDeviceName", pending},
        {"setSettings", pending},
        {"setDeviceLabel", pending},
        {"setLongName", pending}}},
      {"40 characters on RDM only: too long for its path, nothing called",
       kRdm,
       name(s40),
       {"400",
        "deviceName is 40 bytes long; the device takes at most 32 bytes as an RDM label",
        {},
        {"artnetLongName|Device name update rejected|deviceName is 40 bytes long; the device "
         "takes at most 32 bytes as an RDM label"},
        {"requested", "rejected"}}},
      {"70 characters: too long for RDM and Art-Net alike",
       kArtNetRdm,
       name(std::string(70, 'n')),
       {"400",
        "deviceName is 70 bytes long; the device takes at most 32 bytes as an RDM label or at "
        "most 63 bytes as an Art-Net long name",
        {},
        {"artnetLongName|Device name update rejected|deviceName is 70 bytes long; the device "
         "takes at most 32 bytes as an RDM label or at most 63 bytes as an Art-Net long name"},
        {"requested", "rejected"}}},
      {"40 characters on RDM and Art-Net: Art-Net takes it",
       kArtNetRdm,
       name(s40),
       {"200",
        "Command executed successfully",
        {"setLongName " + s40 + " $rid"},
        {},
        {"requested"}}},
      {"the limits are bytes: 11 three-byte characters are 33 bytes",
       kRdm,
       name(
           [] {
             std::string text;
             for (int i = 0; i < 11; ++i) text += "\u20ac";
             return text;
           }(),
           rdm),
       {"400",
        "deviceName is 33 bytes long; the device takes at most 32 bytes as an RDM label",
        {},
        {},
        {"requested"}}},
      {"control characters before resolution",
       kRdm,
       name("Stage\nleft"),
       {"400", "deviceName must not contain control characters", {}, {}, {"requested"}},
       {},
       ApiWorld::kUnknownId},
      {"a DEL is a control character too",
       kArtNet,
       name(std::string("Spot") + char(0x7F), artnet),
       {"400", "deviceName must not contain control characters", {}, {}, {"requested"}}},
      {"Tolvex client with Tolvex disabled still counts as a naming link",
       kTolvex,
       name("Spot"),
       {"400", "Failed to update device name", {}, {failed}, {"requested", "failed"}},
       {},
       ApiWorld::kId,
       false},
      {"no naming link",
       kNoLinks,
       name("Spot"),
       {"400",
        "Device does not support naming",
        {},
        {"artnetLongName|Device name update rejected|Device does not support naming"},
        {"requested", "rejected: Device does not support naming"}}},
      {"RDM 32 characters pass",
       kRdm,
       name(s32, rdm),
       {"200",
        "Command executed successfully",
        {"setDeviceLabel " + s32 + " $rid"},
        {},
        {"requested"}}},
      {"RDM 33 characters: the limit in the reply, no entry, no record",
       kRdm,
       name(s33, rdm),
       {"400",
        "deviceName is 33 bytes long; the device takes at most 32 bytes as an RDM label",
        {},
        {},
        {"requested"}}},
      {"Art-Net 63 characters pass",
       kArtNet,
       name(s63, artnet),
       {"200",
        "Command executed successfully",
        {"setLongName " + s63 + " $rid"},
        {},
        {"requested"}}},
      {"Art-Net 64 characters do not",
       kArtNet,
       name(s64, artnet),
       {"400",
        "deviceName is 64 bytes long; the device takes at most 63 bytes as an Art-Net long name",
        {},
        {},
        {"requested"}}},
      {"Sig-Net 64 characters pass",
       kSignet,
       name(s64),
       {"200",
        "Command executed successfully",
        {"setDeviceName " + s64 + " $rid"},
        {},
        {"requested"}}},
      {"Sig-Net 65 characters do not",
       kSignet,
       name(s65),
       {"400",
        "deviceName is 65 bytes long; the device takes at most 64 bytes over Sig-Net",
        {},
        {"artnetLongName|Device name update rejected|deviceName is 65 bytes long; the device "
         "takes at most 64 bytes over Sig-Net"},
        {"requested", "rejected"}}},
      {"protocol rdm without RDM",
       kArtNet,
       name("Spot", rdm),
       {"400",
        "Device does not support RDM naming",
        {},
        {"rdmDeviceLabel|Device name update rejected|Device does not support RDM naming"},
        {"requested", "rejected: Device does not support RDM naming"}}},
      {"protocol artnet without Art-Net",
       kRdm,
       name("Spot", artnet),
       {"400",
        "Device does not support Art-Net naming",
        {},
        {"artnetLongName|Device name update rejected|Device does not support Art-Net naming"},
        {"requested", "rejected: Device does not support Art-Net naming"}}},
      {"protocol rdm: a pipeline error is the reply",
       kRdm,
       name("Spot", rdm),
       {"400", "Request already pending", {"setDeviceLabel Spot $rid"}, {}, {"requested"}},
       {{"setDeviceLabel", pending}}},
      {"protocol rdm: the pause error is 409",
       kRdm,
       name("Spot", rdm),
       {"409",
        "Device communication is paused for a firmware update",
        {"setDeviceLabel Spot $rid"},
        {},
        {"requested"}},
       {{"setDeviceLabel", failure(DeviceError::PausedForFirmwareUpdate)}}},
  };
  for (const Row& row : rows) run(row);
}

TEST(DeviceOperations, TolvexNamingSendsOnlyTheDeviceName) {
  ApiWorld w;
  w.setDevice(kTolvex);
  EXPECT_EQ(name("Booth")(w.api, ApiWorld::kId).getStatus(), "200");
  ASSERT_EQ(w.controller.settings.size(), 1u);
  model::TolvexDeviceSettingsUpdate expected;
  expected.setDeviceName("Booth");
  EXPECT_EQ(w.controller.settings[0], expected);
}

TEST(DeviceOperations, DmxAddressAndPersonality) {
  const char* range = "dmxAddress|DMX start address update rejected|DMX address out of range";
  const char* personalityRange =
      "dmxPersonality|DMX personality update rejected|DMX personality out of range";
  const Links llrpWithArtNet = with([](Links& l) { l.rdm = l.llrp = l.artNet = true; });
  const Row rows[] = {
      {"address 0",
       kArtNetRdm,
       address(0),
       {"400",
        "DMX address out of range",
        {},
        {range},
        {"requested", "rejected: DMX address out of range"}}},
      {"address 1",
       kArtNetRdm,
       address(1),
       {"200",
        "Command executed successfully",
        {"setDmxStartAddress 1"},
        {},
        {"requested", "succeeded: DMX start address update accepted"}}},
      {"address 512",
       kRdm,
       address(512),
       {"200",
        "Command executed successfully",
        {"setDmxStartAddress 512"},
        {},
        {"requested", "succeeded"}}},
      {"address 513",
       kArtNetRdm,
       address(513),
       {"400", "DMX address out of range", {}, {range}, {"requested", "rejected"}}},
      {"LLRP-only, whatever the address",
       kLlrpOnly,
       address(1000),
       {"400",
        "LLRP-only devices do not support setting DMX address",
        {},
        {"dmxAddress|DMX start address update rejected|LLRP-only devices do not support setting "
         "DMX address"},
        {"requested", "rejected: LLRP-only devices do not support setting DMX address"}}},
      {"LLRP with an Art-Net node",
       llrpWithArtNet,
       address(5),
       {"200",
        "Command executed successfully",
        {"setDmxStartAddress 5"},
        {},
        {"requested", "succeeded"}}},
      {"address without RDM",
       kArtNet,
       address(1),
       {"400",
        "Device does not support setting DMX address",
        {},
        {"dmxAddress|DMX start address update rejected|Device does not support setting DMX "
         "address"},
        {"requested", "rejected"}}},
      {"address: pipeline error, no entry",
       kRdm,
       address(1),
       {"400",
        "RDM request timed out",
        {"setDmxStartAddress 1"},
        {},
        {"requested", "failed: DMX start address update failed"}},
       {{"setDmxStartAddress", failure(RdmError::Timeout)}}},
      {"personality -1",
       kRdm,
       personality(-1),
       {"400",
        "DMX personality out of range",
        {},
        {personalityRange},
        {"requested", "rejected: DMX personality out of range"}}},
      {"personality 0",
       kRdm,
       personality(0),
       {"400", "DMX personality out of range", {}, {personalityRange}, {"requested", "rejected"}}},
      {"personality 1",
       kRdm,
       personality(1),
       {"200",
        "Command executed successfully",
        {"setDmxPersonality 1"},
        {},
        {"requested", "succeeded: DMX personality update accepted"}}},
      {"personality 255 on LLRP-only RDM",
       kLlrpOnly,
       personality(255),
       {"200",
        "Command executed successfully",
        {"setDmxPersonality 255"},
        {},
        {"requested", "succeeded"}}},
      {"personality 256",
       kRdm,
       personality(256),
       {"400", "DMX personality out of range", {}, {personalityRange}, {"requested", "rejected"}}},
      {"personality without RDM",
       kTolvex,
       personality(1),
       {"400",
        "Device does not support setting DMX personality",
        {},
        {"dmxPersonality|DMX personality update rejected|Device does not support setting DMX "
         "personality"},
        {"requested", "rejected"}}},
      {"personality: pipeline error",
       kRdm,
       personality(3),
       {"400",
        "Device rejected command",
        {"setDmxPersonality 3"},
        {},
        {"requested", "failed: DMX personality update failed"}},
       {{"setDmxPersonality", failure(RdmError::Rejected)}}},
  };
  for (const Row& row : rows) run(row);
}

TEST(DeviceOperations, Identify) {
  const Links llrpOnly = with([](Links& l) { l.llrp = true; });
  const Row rows[] = {
      {"on",
       kArtNet,
       identify("on"),
       {"200",
        "Command executed successfully",
        {"identify 1 $rid"},
        {},
        {"requested: Identify ON requested", "succeeded: Identify command accepted"}}},
      // Only "on" and "off" switch: any other word is refused rather than taken as off.
      {"upper-case ON is refused",
       kArtNet,
       identify("ON"),
       {"400",
        "Identify status must be on or off",
        {},
        {},
        {"rejected: Identify status must be on or off"}}},
      {"a word that is neither",
       kArtNet,
       identify("blink"),
       {"400", "Identify status must be on or off", {}, {}, {"rejected"}}},
      {"off",
       kArtNet,
       identify("off"),
       {"200",
        "Command executed successfully",
        {"identify 0 $rid"},
        {},
        {"requested: Identify OFF requested", "succeeded"}}},
      {"off over LLRP alone",
       llrpOnly,
       identify("off"),
       {"200",
        "Command executed successfully",
        {"identify 0 $rid"},
        {},
        {"requested", "succeeded"}}},
      {"over Sig-Net alone",
       kSignet,
       identify("on"),
       {"200",
        "Command executed successfully",
        {"identify 1 $rid"},
        {},
        {"requested", "succeeded"}}},
      {"no transport",
       kNoLinks,
       identify("on"),
       {"400",
        "Device does not support identify",
        {},
        {"identify|Identify rejected|Device does not support identify"},
        {"requested", "rejected: Device does not support identify"}}},
      {"failure leaves a rejected entry",
       kTolvex,
       identify("on"),
       {"400",
        "Art-Net request timed out",
        {"identify 1 $rid"},
        {"identify|Identify failed|Art-Net request timed out"},
        {"requested", "failed: Failed to identify device"}},
       {{"identify", failure(ArtNetError::Timeout)}}},
      {"even the pause error is 400 here",
       kRdm,
       identify("on"),
       {"400",
        "Device communication is paused for a firmware update",
        {"identify 1 $rid"},
        {"identify|Identify failed|Device communication is paused for a firmware update"},
        {"requested", "failed"}},
       {{"identify", failure(DeviceError::PausedForFirmwareUpdate)}}},
  };
  for (const Row& row : rows) run(row);

  // Every record of the operation names its target.
  for (const std::string status : {"on", "off"}) {
    for (const std::string id : {std::string(ApiWorld::kId), std::string("not-a-uuid")}) {
      SCOPED_TRACE(status + " " + id);
      ApiWorld w;
      w.setDevice(kNoLinks);
      (void)identify(status)(w.api, id);
      ASSERT_FALSE(w.lines().empty());
      for (const json& line : w.lines()) {
        EXPECT_EQ(line["metadata"].value("target", ""), status);
      }
    }
  }
}

TEST(DeviceOperations, IpConfig) {
  const char* invalidAddress =
      "ipConfig|IP config update rejected|Invalid IP address or subnet mask";
  const Links artRdmOnly = with([](Links& l) { l.rdm = l.artRdmRoute = true; });
  const Links llrpOnly = with([](Links& l) { l.llrp = true; });
  const json staticBody = {{"ipMode", "static"}, {"ipAddress", "10.0.0.5"}};
  auto body = [&](json extra) {
    json b = staticBody;
    b.update(extra);
    return b;
  };
  const Row rows[] = {
      {"dhcp, automatic transport",
       kArtNet,
       ipConfig({{"ipMode", "dhcp"}}),
       {"200",
        "Command executed successfully",
        {"enableDhcp"},
        {},
        {"requested: IP config update requested", "succeeded: IP config update accepted"}},
       {},
       ApiWorld::kId,
       true,
       true},
      {"dhcp over artnet",
       kArtNet,
       ipConfig({{"ipMode", "dhcp"}, {"transport", "artnet"}}),
       {"200",
        "Command executed successfully",
        {"enableDhcpArtNet"},
        {},
        {"requested", "succeeded"}}},
      {"dhcp over LLRP in upper case",
       llrpOnly,
       ipConfig({{"ipMode", "dhcp"}, {"transport", "LLRP"}}),
       {"200",
        "Command executed successfully",
        {"enableDhcpLlrp"},
        {},
        {"requested", "succeeded"}}},
      {"DHCP in upper case is static and needs an address",
       kArtNet,
       ipConfig({{"ipMode", "DHCP"}}),
       {"400", "Invalid IP address or subnet mask", {}, {invalidAddress}, {"requested"}}},
      {"static without mask",
       kArtNet,
       ipConfig(staticBody),
       {"200",
        "Command executed successfully",
        {"setIpAndSubnet 10.0.0.5 0.0.0.0 gw=-"},
        {},
        {"requested", "succeeded"}},
       {},
       ApiWorld::kId,
       true,
       true},
      {"static with mask 0.0.0.0 and gateway over artnet",
       artRdmOnly,
       ipConfig(
           body({{"subnetMask", "0.0.0.0"}, {"gateway", "10.0.0.1"}, {"transport", "ArtNet"}})),
       {"200",
        "Command executed successfully",
        {"setIpAndSubnetArtNet 10.0.0.5 0.0.0.0 gw=10.0.0.1"},
        {},
        {"requested", "succeeded"}}},
      {"static over llrp leaves the gateway out",
       llrpOnly,
       ipConfig(
           body({{"subnetMask", "255.255.0.0"}, {"gateway", "10.0.0.1"}, {"transport", "llrp"}})),
       {"200",
        "Command executed successfully",
        {"setIpAndSubnetLlrp 10.0.0.5 255.255.0.0 gw=-"},
        {},
        {"requested", "succeeded"}},
       {},
       ApiWorld::kId,
       true,
       true},
      {"empty transport is automatic",
       kSignet,
       ipConfig(body({{"transport", ""}})),
       {"200",
        "Command executed successfully",
        {"setIpAndSubnet 10.0.0.5 0.0.0.0 gw=-"},
        {},
        {"requested", "succeeded"}}},
      {"unknown transport",
       kArtNet,
       ipConfig(body({{"transport", "x"}})),
       {"400",
        "Unsupported transport value for ipConfig",
        {},
        {"ipConfig|IP config update rejected|Unsupported transport value for ipConfig"},
        {"requested"}}},
      {"bad mask",
       kArtNet,
       ipConfig(body({{"subnetMask", "255.255.255"}})),
       {"400", "Invalid IP address or subnet mask", {}, {invalidAddress}, {"requested"}}},
      {"bad address",
       kArtNet,
       ipConfig({{"ipMode", "static"}, {"ipAddress", "10.0.0.256"}}),
       {"400", "Invalid IP address or subnet mask", {}, {invalidAddress}, {"requested"}}},
      {"bad gateway",
       kArtNet,
       ipConfig(body({{"gateway", "10.0.0"}})),
       {"400",
        "Invalid gateway",
        {},
        {"ipConfig|IP config update rejected|Invalid gateway"},
        {"requested"}}},
      {"no network transport",
       kRdm,
       ipConfig({{"ipMode", "dhcp"}}),
       {"400",
        "Device does not support setting network settings",
        {},
        {"ipConfig|IP config update rejected|Device does not support setting network settings"},
        {"requested", "rejected: Device does not support setting network settings"}}},
      {"pipeline failure has no disconnect flag",
       kArtNet,
       ipConfig({{"ipMode", "dhcp"}}),
       {"400",
        "Failed to send Art-Net command",
        {"enableDhcp"},
        {},
        {"requested", "failed: IP config update failed"}},
       {{"enableDhcp", failure(ArtNetError::SendFailed)}},
       ApiWorld::kId,
       true,
       false},
  };
  for (const Row& row : rows) run(row);

  for (const auto& [mode, expected] : {std::pair{"dhcp", "dhcp"}, std::pair{"static", "static"}}) {
    ApiWorld w;
    w.setDevice(kArtNet);
    (void)ipConfig(body({{"ipMode", mode}}))(w.api, ApiWorld::kId);
    EXPECT_EQ(w.lines().back()["metadata"].value("ipMode", ""), expected);
  }
}

TEST(DeviceOperations, ArtNetPort) {
  Links node = kArtNet;
  node.ports = {0, 1, 3};
  Links signetNode = kSignet;
  signetNode.ports = {2};
  Links noRecord = kArtNet;
  noRecord.uiRecord = false;
  auto refused = [](const std::string& message) {
    return ApiWorld::Expected{
        "400", message, {}, {"artNetPort|Art-Net port update rejected|" + message}, {"requested"}};
  };
  const Row rows[] = {
      {"no Art-Net node nor Sig-Net",
       kRdm,
       artNetPort({{"index", 0}, {"universe", 1}}),
       {"400",
        "Device does not support port configuration",
        {},
        {"artNetPort|Art-Net port update rejected|Device does not support port configuration"},
        {"requested", "rejected: Device does not support port configuration"}}},
      {"negative index first", node, artNetPort({{"index", -1}, {"universe", -1}}),
       refused("artNetPort.index must be >= 0")},
      {"missing port before the universe", node, artNetPort({{"index", 2}, {"universe", -1}}),
       refused("Port index 2 not found on device")},
      {"no UI record, so no entry either",
       noRecord,
       artNetPort({{"index", 0}, {"universe", 1}}),
       {"400", "Port index 0 not found on device", {}, {}, {"requested"}}},
      {"index 65536 is no port 0", node, artNetPort({{"index", 65536}, {"universe", 1}}),
       refused("Port index 65536 not found on device")},
      {"index 65539 is no port 3", node, artNetPort({{"index", 65539}, {"universe", 1}}),
       refused("Port index 65539 not found on device")},
      {"universe -1", node, artNetPort({{"index", 1}, {"universe", -1}}),
       refused("artNetPort.universe must be between 0 and 32767")},
      {"universe 32768 before the protocol", node,
       artNetPort({{"index", 1}, {"universe", 32768}, {"protocol", "x"}}),
       refused("artNetPort.universe must be between 0 and 32767")},
      {"universe 32767",
       node,
       artNetPort({{"index", 1}, {"universe", 32767}}),
       {"200",
        "Command executed successfully",
        {"setArtNetPort 1 name=- universe=32767 sacn=-"},
        {},
        {"requested", "succeeded: Art-Net port update accepted"}}},
      {"protocol in lower case", node, artNetPort({{"index", 1}, {"protocol", "artnet"}}),
       refused("Protocol must be ArtNet or sACN")},
      {"protocol ArtNet",
       node,
       artNetPort({{"index", 3}, {"protocol", "ArtNet"}}),
       {"200",
        "Command executed successfully",
        {"setArtNetPort 3 name=- universe=- sacn=0"},
        {},
        {"requested", "succeeded"}}},
      {"protocol sACN and a name on a Sig-Net port",
       signetNode,
       artNetPort({{"index", 2}, {"protocol", "sACN"}, {"portName", "Desk"}}),
       {"200",
        "Command executed successfully",
        {"setArtNetPort 2 name=Desk universe=- sacn=1"},
        {},
        {"requested", "succeeded"}}},
      {"index alone", node, artNetPort({{"index", 0}}),
       refused("One of portName, universe, or protocol is required")},
      {"pipeline error",
       node,
       artNetPort({{"index", 0}, {"portName", "A"}}),
       {"400",
        "No port found at specified index",
        {"setArtNetPort 0 name=A universe=- sacn=-"},
        {},
        {"requested", "failed: Art-Net port update failed"}},
       {{"setArtNetPort", failure(DeviceError::NoPortAtIndex)}}},
  };
  for (const Row& row : rows) run(row);

  ApiWorld w;
  w.setDevice(node);
  (void)artNetPort({{"index", 3}, {"universe", 9}})(w.api, ApiWorld::kId);
  EXPECT_EQ(w.lines().back()["metadata"].value("portIndex", ""), "3");
}

TEST(DeviceOperations, RuntimeUnavailableErrorPassesThroughUnchanged) {
  const Operation ops[] = {name("Spot"),
                           address(1),
                           personality(1),
                           identify("on"),
                           ipConfig({{"ipMode", "dhcp"}}),
                           artNetPort({{"index", 0}, {"universe", 1}}),
                           factoryReset(),
                           reboot()};
  for (const bool atPauseCheck : {true, false}) {
    for (const Operation& op : ops) {
      ApiWorld w;
      w.setDevice(kEverything);
      if (atPauseCheck) {
        w.controller.unavailable = "Marlix runtime is starting";
      } else {
        w.controller.resolver = [](const std::string&) -> ResolvedDevice {
          throw std::runtime_error("Marlix runtime is starting");
        };
      }
      try {
        (void)op(w.api, ApiWorld::kId);
        ADD_FAILURE() << "no throw";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Marlix runtime is starting");
      }
      // The scope the operation opened is gone.
      OVLOG(2).message("after");
      EXPECT_FALSE(w.lines().back().contains("request_id"));
    }
  }
}

}  // namespace
