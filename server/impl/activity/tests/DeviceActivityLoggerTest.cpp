#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CapturedLogLines.h"
#include "DeviceActivityLogger.h"
#include "FakeActivityLogRepository.h"
#include "StringFunctions.h"
#include "StructuredLogRecords.h"
#include "TimeText.h"

namespace {

using json = nlohmann::json;
using DPT = DevicePropertyType;

const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours{8} +
                  std::chrono::minutes{26} + std::chrono::seconds{53};

struct LoggerFixture {
  FakeActivityLogRepository repository;
  DeviceActivityLogger logger{repository, [] { return kNow; }, [] { return std::string("rig-1"); }};

  ActivityLogEntry only(DeviceActivityEvent event) {
    repository.clear();
    logger.onEvent(std::move(event));
    auto entries = repository.entries();
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? ActivityLogEntry{} : entries.front();
  }
};

ActivityLogEntryMetadata meta(std::optional<std::string> property,
                              std::optional<std::string> previous, std::optional<std::string> next,
                              std::optional<std::string> status,
                              std::optional<std::string> message) {
  return {std::move(property), std::move(previous), std::move(next), std::move(status),
          std::move(message)};
}

struct KindCase {
  const char* name;
  DeviceActivityEvent event;
  const char* type;
  const char* priority;
  const char* source;
  const char* summary;
  std::optional<ActivityLogEntryMetadata> metadata;
  std::optional<std::string> requestId;
  std::optional<std::string> details;
};

TEST(DeviceActivityLoggerTest, EachKindBecomesItsEntry) {
  const std::vector<KindCase> cases = {
      {"discovered", DeviceDiscoveredEvent{"d"}, "DEVICE_DISCOVERY", "INFO", "system",
       "Device discovered", std::nullopt, std::nullopt, std::nullopt},
      {"disconnected", DeviceDisconnectedEvent{"d"}, "DEVICE_DISCOVERY", "WARNING", "system",
       "Device disconnected", meta({}, {}, {}, "error", "Device is no longer present in discovery"),
       std::nullopt, std::nullopt},
      {"reconnected", DeviceReconnectedEvent{"d"}, "DEVICE_DISCOVERY", "INFO", "system",
       "Device reconnected", meta({}, {}, {}, "success", "Device was rediscovered and restored"),
       std::nullopt, std::nullopt},
      {"identify on", IdentifyEvent{"d", true, "r1"}, "DEVICE_DISCOVERY", "INFO", "user",
       "Identification started", std::nullopt, "r1", std::nullopt},
      {"identify off", IdentifyEvent{"d", false, ""}, "DEVICE_DISCOVERY", "INFO", "user",
       "Identification stopped", std::nullopt, std::nullopt, std::nullopt},
      {"chain", RdmChainReorderedEvent{"gw", {"a", "b", "c"}, "r2"}, "CONFIGURATION_CHANGE", "INFO",
       "user", "RDM chain reordered", meta({}, {}, "a,b,c", {}, {}), "r2", std::nullopt},
      {"changed", PropertyChangedEvent{"d", DPT::dmxAddress, json(1), json(17), "r3"},
       "CONFIGURATION_CHANGE", "INFO", "user", "DMX address changed from 1 to 17",
       meta("dmxAddress", "1", "17", "success", {}), "r3", std::nullopt},
      {"changed label", PropertyChangedEvent{"d", DPT::rdmDeviceLabel, json("a"), json("b"), ""},
       "LABEL_UPDATE", "INFO", "user", "Label changed from \"a\" to \"b\"",
       meta("rdmDeviceLabel", "a", "b", "success", {}), std::nullopt, std::nullopt},
      {"detected own summary",
       PropertyChangeDetectedEvent{"d", DPT::ipConfig, json("1"), json("2"), "Seen"},
       "CONFIGURATION_CHANGE", "INFO", "system", "Seen", meta("ipConfig", "1", "2", "success", {}),
       std::nullopt, std::nullopt},
      {"rebooted", DeviceRebootedEvent{"d", "r4"}, "CONFIGURATION_CHANGE", "WARNING", "user",
       "Device rebooted", meta("tolvexReboot", {}, {}, {}, {}), "r4", std::nullopt},
      {"factory reset", DeviceFactoryResetEvent{"d", ""}, "CONFIGURATION_CHANGE", "WARNING", "user",
       "Device factory reset", meta("tolvexFactoryReset", {}, {}, {}, {}), std::nullopt,
       std::nullopt},
      {"rdm reset", RdmDeviceResetEvent{"d", "r5"}, "CONFIGURATION_CHANGE", "WARNING", "user",
       "Device reset (RDM)", meta("rdmResetDevice", {}, {}, {}, {}), "r5", std::nullopt},
      {"cue", CueRunEvent{"d", -3, "r6"}, "CONFIGURATION_CHANGE", "INFO", "user", "Cue executed",
       meta("tolvexRunCue", {}, {}, {}, "-3"), "r6", std::nullopt},
      {"user preset", UserPresetLoadedEvent{"d", 4, ""}, "CONFIGURATION_CHANGE", "INFO", "user",
       "User preset loaded", meta("tolvexLoadUserPreset", {}, {}, {}, "4"), std::nullopt,
       std::nullopt},
      {"factory preset", FactoryPresetLoadedEvent{"d", 0, "r7"}, "CONFIGURATION_CHANGE", "INFO",
       "user", "Factory preset loaded", meta("tolvexLoadFactoryPreset", {}, {}, {}, "0"), "r7",
       std::nullopt},
      {"firmware", FirmwareUpdatedEvent{"d", "fw.bin", "r8"}, "FIRMWARE_UPDATE", "INFO", "system",
       "Firmware updated", meta("tolvexFirmwareUpdate", {}, {}, {}, "fw.bin"), "r8", std::nullopt},
      {"firmware no file", FirmwareUpdatedEvent{"d", "", ""}, "FIRMWARE_UPDATE", "INFO", "system",
       "Firmware updated", meta("tolvexFirmwareUpdate", {}, {}, {}, {}), std::nullopt,
       std::nullopt},
      {"web", WebInterfaceUpdatedEvent{"d", "web.tar", ""}, "FIRMWARE_UPDATE", "INFO", "system",
       "Web interface updated", meta("tolvexWebInterfaceUpdate", {}, {}, {}, "web.tar"),
       std::nullopt, std::nullopt},
      {"failed timeout",
       PropertyChangeFailedEvent{"d", DPT::dmxAddress, "No answer", "", "r9", "timeout"},
       "CONFIGURATION_CHANGE", "WARNING", "user", "No answer",
       meta("dmxAddress", {}, {}, "error", "timeout"), "r9", std::nullopt},
      {"failed Timeout",
       PropertyChangeFailedEvent{"d", DPT::dmxAddress, "No answer", "", "", "Timeout"},
       "CONFIGURATION_CHANGE", "ERROR", "user", "No answer",
       meta("dmxAddress", {}, {}, "error", "Timeout"), std::nullopt, std::nullopt},
      {"failed with details",
       PropertyChangeFailedEvent{"d", DPT::rdmDeviceLabel, "Refused", "NACK 0x06", "r10",
                                 "timed out"},
       "LABEL_UPDATE", "ERROR", "user", "Refused",
       meta("rdmDeviceLabel", {}, {}, "error", "NACK 0x06"), "r10", "NACK 0x06"},
  };
  LoggerFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivityLogEntry entry = f.only(c.event);
    EXPECT_EQ(entry.type, c.type);
    EXPECT_EQ(entry.priority, std::optional<std::string>(c.priority));
    EXPECT_EQ(entry.source, std::optional<std::string>(c.source));
    EXPECT_EQ(entry.summary, c.summary);
    EXPECT_EQ(entry.metadata, c.metadata);
    EXPECT_EQ(entry.requestId, c.requestId);
    EXPECT_EQ(entry.details, c.details);
    EXPECT_EQ(entry.deviceId, std::visit([](const auto& e) { return e.deviceId; }, c.event));
  }
}

TEST(DeviceActivityLoggerTest, EntriesHaveUuidsTimeAndRig) {
  LoggerFixture f;
  f.logger.onEvent(DeviceDiscoveredEvent{"d1"});
  f.logger.onEvent(DeviceDiscoveredEvent{"d1"});
  auto rows = f.repository.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].entry.id, rows[1].entry.id);
  for (const auto& row : rows) {
    EXPECT_EQ(row.rigId, "rig-1");
    EXPECT_TRUE(StringFunctions::parseUuid(row.entry.id).has_value()) << row.entry.id;
    EXPECT_EQ(row.entry.timestamp, "2026-03-14T08:26:53Z");
    std::istringstream in(row.entry.timestamp);
    std::tm tm{};
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
    EXPECT_FALSE(in.fail());
  }
}

// Kinds 5, 6 and 15 of the update properties: only a user change is not a firmware entry.
TEST(DeviceActivityLoggerTest, FirmwareUpdatePropertyTypePerKind) {
  LoggerFixture f;
  for (DPT property : {DPT::tolvexFirmwareUpdate, DPT::tolvexWebInterfaceUpdate}) {
    EXPECT_EQ(f.only(PropertyChangedEvent{"d", property, json("1"), json("2"), ""}).type,
              "LABEL_UPDATE");
    EXPECT_EQ(f.only(PropertyChangeDetectedEvent{"d", property, json("1"), json("2"), ""}).type,
              "FIRMWARE_UPDATE");
    EXPECT_EQ(f.only(PropertyChangeFailedEvent{"d", property, "s", "", "", "x"}).type,
              "FIRMWARE_UPDATE");
  }
}

TEST(DeviceActivityLoggerTest, EveryPropertyHasItsEntryType) {
  const std::set<int> configuration = {4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                       14, 15, 19, 20, 21, 22, 24, 25, 26, 29};
  LoggerFixture f;
  for (int value = 0; value <= 36; ++value) {
    SCOPED_TRACE(value);
    auto property = static_cast<DPT>(value);
    const char* expected = configuration.contains(value) ? "CONFIGURATION_CHANGE" : "LABEL_UPDATE";
    EXPECT_EQ(f.only(PropertyChangedEvent{"d", property, json(), json(), ""}).type, expected);
    if (value != 34 && value != 35) {
      EXPECT_EQ(f.only(PropertyChangeFailedEvent{"d", property, "s", "", "", "x"}).type, expected);
    }
  }
}

struct SummaryCase {
  DPT property;
  json previous;
  json next;
  const char* summary;
};

TEST(DeviceActivityLoggerTest, GeneratedSummaries) {
  const std::vector<SummaryCase> cases = {
      {DPT::artnetLongName, json("Old"), json("New"), "Name changed from \"Old\" to \"New\""},
      {DPT::artnetPortName, json("P1"), json("P2"), "Port name changed from \"P1\" to \"P2\""},
      {DPT::rdmDeviceLabel, json("a"), json("b"), "Label changed from \"a\" to \"b\""},
      {DPT::dmxAddress, json(1), json(2), "DMX address changed from 1 to 2"},
      {DPT::dmxPersonality, json(1), json(3), "DMX personality changed from 1 to 3"},
      {DPT::dmxUniverse, json(0), json(5), "DMX universe changed from 0 to 5"},
      {DPT::portProtocol, json("artnet"), json("sacn"),
       "Port protocol changed from artnet to sacn"},
      {DPT::artNetPort, json(1), json(2), "Art-Net port configuration updated"},
      {DPT::ipConfig, json{{"ip", "10.0.0.5"}}, json{{"ip", "10.0.0.9"}},
       "IP change requested from 10.0.0.5 to 10.0.0.9"},
      {DPT::ipConfig, json{{"ip", "10.0.0.5"}}, json{{"ip", ""}},
       "IP change requested from 10.0.0.5 to {\"ip\":\"\"}"},
      {DPT::ipConfig, json("1.2.3.4"), json{{"ip", 7}},
       "IP change requested from 1.2.3.4 to {\"ip\":7}"},
      {DPT::ipMode, json(), json{{"dhcp", true}}, "DHCP enabled"},
      {DPT::ipMode, json(), json{{"dhcp", false}}, "DHCP disabled"},
      {DPT::ipMode, json(), json{{"dhcp", "true"}}, "IP mode changed to {\"dhcp\":\"true\"}"},
      {DPT::ipMode, json(), json("static"), "IP mode changed to static"},
      {DPT::tolvexSettings, json(), json(), "Tolvex settings updated"},
      {DPT::tolvexDmxPorts, json(), json(), "DMX port configuration updated"},
      {DPT::tolvexDmxInputs, json(), json(), "DMX input configuration updated"},
      {DPT::tolvexDmxMerge, json(), json(), "DMX merge configuration updated"},
      {DPT::tolvexIpConfig, json("1.1.1.1"), json("2.2.2.2"),
       "Tolvex IP changed from 1.1.1.1 to 2.2.2.2"},
      {DPT::tolvexNetworkPorts, json(), json(), "Network port configuration updated"},
      {DPT::tolvexNetworkQoS, json(), json(), "Network QoS configuration updated"},
      {DPT::tolvexNetworkVlan, json(), json(), "Network VLAN configuration updated"},
      {DPT::tolvexNetworkIgmp, json(), json(), "Network IGMP configuration updated"},
      {DPT::tolvexCueSettings, json(), json(), "Cue settings updated"},
      {DPT::tolvexSaveCue, json(), json(), "Cue saved"},
      {DPT::tolvexCueOption, json(), json(), "Cue option updated"},
      {DPT::tolvexSaveUserPreset, json(), json(), "User preset saved"},
      {DPT::identify, json(false), json(true), "Property changed from \"false\" to \"true\""},
      {DPT::tolvexFirmwareUpdate, json(1.5), json(nullptr), "Property changed from \"\" to \"\""},
  };
  LoggerFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    EXPECT_EQ(f.only(PropertyChangedEvent{"d", c.property, c.previous, c.next, ""}).summary,
              c.summary);
    EXPECT_EQ(f.only(PropertyChangeDetectedEvent{"d", c.property, c.previous, c.next, ""}).summary,
              c.summary);
  }
  // Value texts: compact JSON for objects, empty for floating point.
  auto entry = f.only(PropertyChangedEvent{"d", DPT::ipMode, json(2.5), json{{"dhcp", true}}, ""});
  EXPECT_EQ(entry.metadata->previousValue, std::optional<std::string>(""));
  EXPECT_EQ(entry.metadata->newValue, std::optional<std::string>("{\"dhcp\":true}"));
}

TEST(DeviceActivityLoggerTest, RefusedInsertIsLoggedWithDeviceId) {
  LoggerFixture f;
  mx::test::CapturedLogLines log;
  f.repository.refuse = true;
  f.logger.onEvent(DeviceDisconnectedEvent{"dev-9"});
  EXPECT_TRUE(f.repository.rows().empty());
  auto records = mx::test::structuredRecords(log, "DeviceActivityLogger::persistLogEntry failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dump().find("dev-9") != std::string::npos, true) << records[0].dump();
}

TEST(DeviceActivityLoggerTest, NoActiveRigPassesEmptyRigId) {
  FakeActivityLogRepository repository;
  DeviceActivityLogger logger(repository, {}, [] { return std::string(); });
  logger.onEvent(DeviceDiscoveredEvent{"d"});
  ASSERT_EQ(repository.rows().size(), 1u);
  EXPECT_EQ(repository.rows()[0].rigId, "");
}

}  // namespace
