#pragma once

// A live-data document shaped as the live-data builder makes it: device rows written by the
// device writer and edited as the builder edits them (the stable key set, the Tolvex summary in
// place of the full block, the detail keys removed, "problematic" left in), an external
// controller's 30-key row, disconnected rows, host interfaces, metadata written from a record and
// then given every section the builder adds, the client settings and the groups. Keys that no
// reader declares ride along at every level; reading the document drops them.
//
// Used by the model tests (against a committed written text), the live-data fuzz target (as a
// seed) and the live-data benchmark (with many rows).

#include <algorithm>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Device.h"
#include "LiveMetadata.h"
#include "LiveModelSchemas.h"

namespace mx::test::model {

// The keys the builder removes from a written device before it reads the row.
inline const char* const kDeviceDetailKeys[] = {
    "slots",       "rdmDeviceMap",       "subDeviceCount",      "sensorCount",
    "sensors",     "availableLanguages", "bootSoftwareVersion", "factoryDefaults",
    "deviceHours", "lampHours",          "lampStrikes",         "lampState",
    "lampOnMode",  "devicePowerCycles"};

// Keys no reader declares, one per level of the document.
inline const char* const kStrayKeys[] = {"problematic", "liveNote", "panEnabled", "createdAt",
                                         "graphNote"};

// A device record as the view model fills it, from the device table's sample.
inline api::Device deviceRecord(size_t number, const std::string& connectionStatus) {
  api::Device device;
  from_json(sample(kDevice), device);
  const std::string n = std::to_string(number);
  device.setId("dev-" + n);
  device.setStableId("rdm:7A70:" + std::string(8 - std::min<size_t>(8, n.size()), '0') + n);
  device.setDeviceName("Spot " + n);
  device.setIpAddress("10.0." + std::to_string(number / 250) + "." + std::to_string(number % 250));
  device.setConnectionStatus(connectionStatus);
  device.setDmxUniverse(static_cast<int32_t>(number % 16));
  device.setNodeType(api::NodeType::eNodeType::Fixture);
  return device;
}

// The device written by the device writer and edited as the builder edits a row.
inline json rowOfDevice(const api::Device& device) {
  json written;
  to_json(written, device);
  for (const char* key : kDeviceDetailKeys) written.erase(key);
  written["tolvexInfo"] = {{"firmwareVersion", "2.4.1"},
                           {"hasUpgradeAvailable", false},
                           {"httpPort", 80},
                           {"status", "online"},
                           {"liveNote", "dropped"}};
  written["problematic"] = false;
  return written;
}

inline json deviceRow(size_t number, const std::string& connectionStatus) {
  return rowOfDevice(deviceRecord(number, connectionStatus));
}

// The row the builder adds for an Art-Net controller seen on the network.
inline json externalControllerRow(const std::string& address) {
  return {
      {"id", "ext-controller-artnet-" + address},
      {"rdmUid", ""},
      {"deviceName", "Art-Net Controller"},
      {"artnetLongName", ""},
      {"rdmDeviceLabel", ""},
      {"ipAddress", address},
      {"subnetMask", ""},
      {"macAddress", ""},
      {"dmxUniverse", 0},
      {"dhcpCapable", false},
      {"ipConfig", "dhcp"},
      {"identifying", false},
      {"readOnly", true},
      {"position", 0},
      {"modelDescription", ""},
      {"modelId", ""},
      {"manufacturerLabel", ""},
      {"softwareLabel", ""},
      {"dmxPersonalityLabel", ""},
      {"dmxPersonalityIndex", 0},
      {"nodeType", "ExternalController"},
      {"ports", json::array()},
      {"connectionStatus", "connected"},
      {"protocols", json::array({{{"protocol", "ARTNET"}, {"connectionState", "connected"}}})},
      {"networkInterfaces", json::array()},
      {"lastSeen", "1970-01-01T00:00:00.000Z"},
      {"lastPolled", "1970-01-01T00:00:00.000Z"},
      {"updates", json::array()},
      {"isTolvex", false},
      {"wrongSubnet", false},
  };
}

inline json liveMetadataFixture() {
  api::LiveMetadata record;
  record.setIsValidGraph(true);
  std::vector<api::ProtocolColor> protocols;
  const struct {
    const char* name;
    int32_t order;
  } colours[] = {{"artnet", 50}, {"rdm", 100}, {"llrp", 60}, {"tolvex", 10}, {"signet", 40}};
  for (const auto& colour : colours) {
    api::ProtocolColor protocol;
    protocol.setName(colour.name);
    protocol.setColor("#008800");
    protocol.setOrder(colour.order);
    protocols.push_back(protocol);
  }
  record.setProtocols(protocols);
  json metadata = api::makeLiveMetadataJson(record);

  metadata["externalControllers"] = {
      {"hasAny", true},
      {"artNet", {{"active", true}, {"lastSeenMsAgo", 3012}, {"sourceIps", {"10.0.0.7"}}}},
      {"llrp", {{"active", false}, {"lastSeenMsAgo", 0}, {"sourceIps", json::array()}}}};
  metadata["protocolModes"] = json::array();
  for (const char* name : {"artnet", "rdm", "llrp", "tolvex", "signet"}) {
    metadata["protocolModes"].push_back(
        {{"name", name}, {"mode", std::string(name) == "signet" ? "disabled" : "active"}});
  }
  metadata["discovery"] = {
      {"startupDurationSeconds", 60},
      {"isDiscovering", false},
      {"signet",
       {{"securityMode", "authenticated"},
        {"keySets", json::array({{{"name", "venue"}, {"scopes", {"stage", "foh"}}}})},
        {"manager", {{"tuid", "7A70FFFF0001"}, {"endpoint", 1}}},
        {"scopeNote", nullptr}}}};
  metadata["sensorPolling"] = {
      {"mode", "interval"}, {"intervalSeconds", 60}, {"allowPassiveTransport", false}};
  metadata["tolvexEnumDictionaries"] = {{"dmxMode", {{"0", "Off"}, {"1", "Output"}}}};
  metadata["protocolErrors"] = json::array({{{"id", "artnet:bind"},
                                             {"protocol", "artnet"},
                                             {"message", "Port 6454 in use"},
                                             {"timestamp", "2026-12-17T06:00:00Z"},
                                             {"liveNote", "dropped"}}});
  metadata["portConflicts"] = json::array({{{"id", "conflict:6454"},
                                            {"port", 6454},
                                            {"protocol", "artnet"},
                                            {"timestamp", "2026-12-17T06:00:00Z"}},
                                           {{"id", "conflict:marlix:3080"},
                                            {"port", 3080},
                                            {"protocol", "marlix"},
                                            {"timestamp", "2026-12-17T06:00:03Z"}}});
  metadata["graphNote"] = "not a metadata key";
  return metadata;
}

// The builder's document with `current` device rows (and the external controller's row) and
// `disconnected` disconnected rows.
inline json liveDataFixture(size_t current = 1, size_t disconnected = 1) {
  json document = json::object();
  document["devices"] = json::array();
  for (size_t number = 1; number <= current; ++number) {
    document["devices"].push_back(deviceRow(number, "connected"));
  }
  document["devices"].push_back(externalControllerRow("10.0.0.7"));
  document["disconnected"] = json::array();
  for (size_t number = 1; number <= disconnected; ++number) {
    document["disconnected"].push_back(deviceRow(10000 + number, "disconnected"));
  }
  document["networkInterfaces"] = json::array({{{"index", 2},
                                                {"name", "eth0"},
                                                {"macAddress", "02:42:ac:11:00:02"},
                                                {"ipv4Address", "10.0.0.1"},
                                                {"ipv6Address", "fe80::42:acff:fe11:2"},
                                                {"ipv4NetMask", "255.255.255.0"},
                                                {"ipv6NetMask", "ffff:ffff:ffff:ffff::"},
                                                {"ipv4Gateway", "10.0.0.254"},
                                                {"ipv6Gateway", ""},
                                                {"isEnabled", true},
                                                {"devicesFound", 0.0},
                                                {"liveNote", "dropped"}}});
  document["metadata"] = liveMetadataFixture();
  document["settings"] = {{"layoutDirection", "LR"}, {"horizontalSpacing", 120},
                          {"verticalSpacing", 80.5}, {"edgeStyle", "smooth"},
                          {"hideController", true},  {"showExternalControllerNotification", true},
                          {"skipMainMenu", false},   {"panEnabled", true}};
  document["groups"] =
      json::array({{{"id", "5b2a1c9e-0d7f-4c41-9a55-2f1f0c3d8e11"},
                    {"name", "Front truss"},
                    {"deviceIds", {"dev-1"}},
                    {"stableDeviceIds", {"rdm:7A70:00000001", "mac:02:00:00:00:00:09"}},
                    {"presentCount", 1},
                    {"missingCount", 1},
                    {"color", "#1E90FF"},
                    {"createdAt", "2026-12-01"}},
                   {{"id", "9c0e7f52-3a61-4b8d-8f2e-6d4b1a7c0e22"},
                    {"name", "Spare"},
                    {"deviceIds", json::array()},
                    {"stableDeviceIds", json::array()},
                    {"presentCount", 0},
                    {"missingCount", 0}}});
  document["liveNote"] = "not a document key";
  return document;
}

}  // namespace mx::test::model
