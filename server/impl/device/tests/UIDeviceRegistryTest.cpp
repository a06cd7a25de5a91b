#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "UIDeviceRegistry.h"

namespace {

namespace model = org::openapitools::server::model;

std::shared_ptr<UIDevice> row(const std::string& id, const std::string& name = "Spot") {
  auto device = std::make_shared<UIDevice>(id);
  device->setDeviceName(name);
  device->setConnectionStatus("connected");
  return device;
}

// "severity|message|device_id" for each structured record, in order.
std::vector<std::string> loggedLines(const mx::test::CapturedLogLines& logs) {
  std::vector<std::string> lines;
  for (const OVLogging::Record& record : logs.records()) {
    if (!record.structured) continue;
    const nlohmann::json line = nlohmann::json::parse(record.message);
    const char* severity = record.severity == OVLogging::Severity::warning ? "warning"
                           : record.severity == OVLogging::Severity::info  ? "info"
                           : record.severity == OVLogging::Severity::debug ? "debug"
                                                                           : "other";
    lines.push_back(std::string(severity) + "|" + line.value("message", "") + "|" +
                    line.value("device_id", ""));
  }
  return lines;
}

TEST(UIDeviceRegistry, Scenarios) {
  const struct {
    const char* what;
    std::function<void(UIDeviceRegistry&)> run;
    std::vector<std::string> logged;
  } scenarios[] = {
      {"adding an id twice keeps the first row",
       [](UIDeviceRegistry& registry) {
         auto first = row("a", "first");
         registry.addDevice(first);
         registry.addDevice(row("a", "second"));
         EXPECT_EQ(registry.getDevice("a"), first);
         EXPECT_EQ(registry.deviceCount(), 1u);
         EXPECT_EQ(registry.changedIds(), std::vector<std::string>{"a"});
         registry.removeDevice("a");
         ASSERT_EQ(registry.missingDevices().size(), 1u);
         EXPECT_EQ(registry.missingDevices()[0].getDeviceName(), "first");
       },
       {"info|Discovered new device|a", "warning|Device already exists in the network state|a"}},
      {"a seeded row is known, missing and disconnected until its device is found",
       [](UIDeviceRegistry& registry) {
         registry.seedKnownDevice(row("a", "stored"));
         EXPECT_FALSE(registry.isUnknown("a"));
         EXPECT_FALSE(registry.hasDevice("a"));
         ASSERT_EQ(registry.missingDevices().size(), 1u);
         EXPECT_EQ(registry.missingDevices()[0].getConnectionStatus(), "disconnected");
         auto fresh = row("a", "fresh");
         registry.addDevice(fresh);
         EXPECT_TRUE(registry.changedIds().empty());
         EXPECT_EQ(registry.getDevice("a"), fresh);
         EXPECT_TRUE(registry.missingDevices().empty());
         registry.removeDevice("a");
         ASSERT_EQ(registry.missingDevices().size(), 1u);
         EXPECT_EQ(registry.missingDevices()[0].getDeviceName(), "fresh");
       },
       {"debug|Device was previously discovered|a"}},
      {"a removed row is missing, unchanged, and still known",
       [](UIDeviceRegistry& registry) {
         auto device = row("a");
         device->setPorts({model::Port()});
         const UIDevice before = *device;
         registry.addDevice(device);
         registry.removeDevice("a");
         registry.removeDevice("never held");
         EXPECT_FALSE(registry.hasDevice("a"));
         EXPECT_FALSE(registry.isUnknown("a"));
         EXPECT_EQ(registry.getDevice("a"), std::nullopt);
         ASSERT_EQ(registry.missingDevices().size(), 1u);
         EXPECT_EQ(registry.missingDevices()[0], before);
         EXPECT_TRUE(registry.allDevices().empty());
       },
       {"info|Discovered new device|a"}},
      {"one row in both views is reset; two rows of one id are both reset",
       [](UIDeviceRegistry& registry) {
         auto shared = row("a");
         registry.addDevice(shared);
         registry.markDisconnected("a", DisconnectMode::KeepPorts);
         EXPECT_EQ(shared->getConnectionStatus(), "disconnected");

         auto current = row("b");
         registry.addDevice(current);
         auto stored = row("b");
         registry.seedKnownDevice(stored);
         stored->setConnectionStatus("connected");
         registry.markDisconnected("b", DisconnectMode::KeepPorts);
         EXPECT_EQ(current->getConnectionStatus(), "disconnected");
         EXPECT_EQ(stored->getConnectionStatus(), "disconnected");
         registry.markDisconnected("never held", DisconnectMode::ClearPorts);
       },
       {"info|Discovered new device|a", "info|Discovered new device|b"}},
      {"after clear a known id is new again",
       [](UIDeviceRegistry& registry) {
         registry.addDevice(row("a"));
         registry.clearChangedIds();
         EXPECT_TRUE(registry.changedIds().empty());
         registry.seedKnownDevice(row("b"));
         registry.clear();
         EXPECT_EQ(registry.deviceCount(), 0u);
         EXPECT_TRUE(registry.missingDevices().empty());
         EXPECT_TRUE(registry.isUnknown("a"));
         EXPECT_TRUE(registry.isUnknown("b"));
         registry.addDevice(row("a"));
         EXPECT_EQ(registry.changedIds(), std::vector<std::string>{"a"});
       },
       {"info|Discovered new device|a", "info|Discovered new device|a"}},
      {"findDevice compares UID texts byte for byte, in the current view only",
       [](UIDeviceRegistry& registry) {
         auto device = row("a");
         device->setRdmUid("7ff0:12c");
         registry.addDevice(device);
         EXPECT_EQ(registry.findDevice("7ff0:12c"), "a");
         EXPECT_EQ(registry.findDevice("7FF0:12C"), std::nullopt);
         EXPECT_EQ(registry.findDevice("7ff0:12c "), std::nullopt);
         registry.removeDevice("a");
         EXPECT_EQ(registry.findDevice("7ff0:12c"), std::nullopt);
       },
       {"info|Discovered new device|a"}},
      {"a null or empty-id seed changes nothing",
       [](UIDeviceRegistry& registry) {
         registry.seedKnownDevice(nullptr);
         auto unnamed = row("");
         registry.seedKnownDevice(unnamed);
         EXPECT_TRUE(registry.isUnknown(""));
         EXPECT_TRUE(registry.missingDevices().empty());
         EXPECT_EQ(unnamed->getConnectionStatus(), "connected");
       },
       {}},
      {"a null row is refused",
       [](UIDeviceRegistry& registry) {
         registry.addDevice(nullptr);
         EXPECT_EQ(registry.deviceCount(), 0u);
         EXPECT_TRUE(registry.changedIds().empty());
       },
       {"warning|A null device row cannot be added to the network state|"}},
      {"ids are not normalised",
       [](UIDeviceRegistry& registry) {
         registry.addDevice(row("Ab"));
         registry.addDevice(row("ab"));
         EXPECT_EQ(registry.deviceCount(), 2u);
         EXPECT_EQ(registry.allDevices().size(), 2u);
         EXPECT_EQ(registry.changedIds(), (std::vector<std::string>{"Ab", "ab"}));
       },
       {"info|Discovered new device|Ab", "info|Discovered new device|ab"}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    mx::test::CapturedLogLines logs;
    UIDeviceRegistry registry;
    scenario.run(registry);
    EXPECT_EQ(loggedLines(logs), scenario.logged);
  }
}

TEST(UIDeviceRegistry, TheDisconnectResetKeepsWhatTheDeviceWasAndClearsItsLiveState) {
  auto prepared = [] {
    UIDevice device("a");
    device.setDeviceName("Spot");
    device.setRdmUid("7ff0:12c");
    device.setModelDescription("Spot 300");
    device.setConnectionStatus("connected");
    device.setIdentifying(true);
    device.lastArtNetState = 1;
    device.setLastSeen("2025-03-14T09:26:53Z");
    device.setLastPolled("2025-03-14T09:26:53Z");
    model::ProtocolStatus status;
    status.setProtocol("RDM");
    status.setConnectionState("connected");
    status.setLastSeenTimestamp("2025-03-14T09:26:53.048");
    model::ProtocolStatus artNet = status;
    artNet.setProtocol("ARTNET");
    device.setProtocols({status, artNet});
    device.setTolvexInfo(model::TolvexInfo());
    device.tolvexSummary.setFirmwareVersion("2.1");
    device.hasTolvexSummary = true;
    device.setIpConfig("static");
    device.setIpAddress("10.0.0.5");
    device.setSubnetMask("255.0.0.0");
    device.setDefaultGateway("10.0.0.1");
    model::Port port;
    port.setIndex(1);
    device.setPorts({port});
    device.discoveredPorts = {port};
    device.stableKey = "rdm:7FF0:0000012C";
    device.problematic = true;
    device.problemReason = "Port conflict";
    return device;
  };
  for (DisconnectMode mode : {DisconnectMode::KeepPorts, DisconnectMode::ClearPorts}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const UIDevice before = prepared();
    UIDevice device = before;
    applyDisconnectReset(device, mode);

    EXPECT_EQ(device.getConnectionStatus(), "disconnected");
    EXPECT_FALSE(device.getIdentifying());
    EXPECT_FALSE(device.lastArtNetState.has_value());
    EXPECT_EQ(device.getLastSeen(), "");
    EXPECT_EQ(device.getLastPolled(), "");
    ASSERT_EQ(device.getProtocols().size(), 2u);
    for (const model::ProtocolStatus& status : device.getProtocols()) {
      EXPECT_EQ(status.getConnectionState(), "disconnected");
      EXPECT_FALSE(status.lastSeenTimestampIsSet());
    }
    EXPECT_EQ(device.getProtocols()[1].getProtocol(), "ARTNET");
    EXPECT_FALSE(device.tolvexInfoIsSet());
    EXPECT_EQ(device.tolvexSummary, model::TolvexSummary());
    EXPECT_FALSE(device.hasTolvexSummary);
    EXPECT_EQ(device.getIpConfig(), "");
    EXPECT_EQ(device.getIpAddress(), "");
    EXPECT_EQ(device.getSubnetMask(), "");
    EXPECT_FALSE(device.defaultGatewayIsSet());
    const bool keep = mode == DisconnectMode::KeepPorts;
    EXPECT_EQ(device.getPorts().size(), keep ? 1u : 0u);
    EXPECT_EQ(device.discoveredPorts.size(), keep ? 1u : 0u);

    EXPECT_EQ(device.getDeviceName(), before.getDeviceName());
    EXPECT_EQ(device.getRdmUid(), before.getRdmUid());
    EXPECT_EQ(device.getModelDescription(), before.getModelDescription());
    EXPECT_EQ(device.stableKey, before.stableKey);
    EXPECT_TRUE(device.problematic);
    EXPECT_EQ(device.problemReason, before.problemReason);
  }
}

}  // namespace

namespace {

// A device that was never more than one datagram's word is forgotten when it goes; one that
// was confirmed is kept as missing; a row confirmed late counts as confirmed from then on.
TEST(UIDeviceRegistryBounds, UnconfirmedRowsAreForgottenConfirmedOnesKeptAsMissing) {
  UIDeviceRegistry registry;
  auto forged = row("forged");
  forged->confirmed = false;
  auto real = row("real");
  auto late = row("late");
  late->confirmed = false;
  for (const auto& device : {forged, real, late}) registry.addDevice(device);
  late->confirmed = true;
  for (const char* id : {"forged", "real", "late"}) registry.removeDevice(id);
  std::vector<std::string> missing;
  for (const UIDevice& device : registry.missingDevices()) missing.push_back(device.getId());
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"late", "real"}));
  EXPECT_TRUE(registry.isUnknown("forged")) << "it comes back as a first discovery";
}

// A rediscovery empties both views, yet a device confirmed before it (found, or stored and not
// yet found) comes back confirmed under its id, also after a second rediscovery; a row that was
// one datagram's word, or an id never seen, comes back unconfirmed and is forgotten when it goes.
TEST(UIDeviceRegistryBounds, ARediscoveryKeepsWhichIdsWereConfirmed) {
  UIDeviceRegistry registry;
  registry.seedKnownDevice(row("stored"));
  auto forged = row("forged");
  forged->confirmed = false;
  registry.addDevice(forged);
  registry.addDevice(row("real"));
  registry.clear();
  EXPECT_TRUE(registry.missingDevices().empty());
  EXPECT_TRUE(registry.isUnknown("real")) << "found again, it counts as new";
  registry.clear();

  std::map<std::string, std::shared_ptr<UIDevice>> again;
  for (const char* id : {"stored", "real", "forged", "new"}) {
    again[id] = row(id);
    again[id]->confirmed = false;  // what one datagram after the rediscovery gives
    registry.addDevice(again[id]);
  }
  EXPECT_TRUE(again["stored"]->confirmed);
  EXPECT_TRUE(again["real"]->confirmed);
  EXPECT_FALSE(again["forged"]->confirmed);
  EXPECT_FALSE(again["new"]->confirmed);
  EXPECT_EQ(registry.changedIds().size(), 4u);
  for (const char* id : {"stored", "real", "forged", "new"}) registry.removeDevice(id);
  std::vector<std::string> missing;
  for (const UIDevice& device : registry.missingDevices()) missing.push_back(device.getId());
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"real", "stored"}));

  // Once found again the id is an ordinary known row: a third rediscovery keeps it the same way,
  // and a row added unconfirmed after it is not vouched for twice.
  registry.clear();
  auto back = row("real");
  back->confirmed = false;
  registry.addDevice(back);
  EXPECT_TRUE(back->confirmed);
  registry.removeDevice("real");
  auto twice = row("real");
  twice->confirmed = false;
  registry.addDevice(twice);
  EXPECT_FALSE(twice->confirmed) << "the row's own flag decides while the id is known";
}

// The known view holds as many rows as the model holds devices: past that, the rows missing
// longest go first, current rows never; seeded rows count too.
TEST(UIDeviceRegistryBounds, TheKnownViewStopsAtItsCapacityDroppingTheRowsMissingLongest) {
  UIDeviceRegistry registry;
  const size_t capacity = UIDeviceRegistry::kKnownCapacity;
  registry.seedKnownDevice(row("stored-old"));
  registry.seedKnownDevice(row("stored-new"));
  for (size_t i = 0; i < capacity; ++i) {
    const std::string id = "gone-" + std::to_string(i);
    registry.addDevice(row(id));
    registry.removeDevice(id);
  }
  EXPECT_EQ(registry.knownDeviceCount(), capacity);
  EXPECT_TRUE(registry.isUnknown("stored-old"));
  EXPECT_TRUE(registry.isUnknown("stored-new"));
  EXPECT_FALSE(registry.isUnknown("gone-" + std::to_string(capacity - 1)));

  for (size_t i = 0; i < capacity + 50; ++i) registry.addDevice(row("here-" + std::to_string(i)));
  EXPECT_EQ(registry.deviceCount(), capacity + 50) << "current rows are the model's to bound";
  EXPECT_EQ(registry.knownDeviceCount(), capacity + 50);
  EXPECT_TRUE(registry.missingDevices().empty());
}

}  // namespace
