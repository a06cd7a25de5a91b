#pragma once

// Turns the body of a Tolvex node's JSON page into its record or list of records. Every page
// operation strips the node's {code, data} envelope, reads the members by the rules of
// TolvexJsonReading.h and returns the result; on any failure it returns nothing and writes one
// error record (event "protocol.tolvex.http_get", the library's or the envelope's text as
// "error_message"). None throws; none keeps state.
//
// Page shapes: an object page holds one record; a strict list page must be an array; a lenient
// list page takes anything but an array as an empty list and numbers its records by position.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TolvexCueRecords.h"
#include "TolvexDeviceRecords.h"
#include "TolvexDmxRecords.h"
#include "TolvexNetworkRecords.h"

namespace tolvex {

// Status and device count of one DMX port from "/DMXPortsGet.json"; -1 where unknown.
using DmxPortStatus = std::pair<int32_t, int32_t>;

class TolvexJsonParser {
 public:
  // The payload of a body: "data" of an object with "code" 200, the whole document otherwise.
  // Throws on a body that is not JSON, a "code" that is not a number, or a code other than 200
  // ("Tolvex API response code 401").
  static nlohmann::json unwrapResponse(const std::string& body);

  static std::optional<DeviceIndex> parseIndex(const std::string& body);
  static std::optional<DeviceSettings> parseSettings(const std::string& body);
  static std::optional<IpConfig> parseIpConfig(const std::string& body);
  // Fails only on the body or the envelope.
  static std::optional<IdentifyState> parseIdentify(const std::string& body);

  static std::optional<std::vector<DmxPort>> parseDmxPorts(const std::string& body);
  // Elements are read leniently and never fail the page. A failure writes a plain error line
  // instead of a structured record.
  static std::optional<std::vector<DmxPortStatus>> parseDmxPortStatus(const std::string& body);
  static std::optional<std::vector<DmxInput>> parseDmxInputs(const std::string& body);
  static std::optional<std::vector<DmxInput>> parseDmxInputsPellow(const std::string& body);
  static std::optional<DmxMerge> parseDmxMerge(const std::string& body);
  static std::optional<std::vector<OutputPort>> parseOutputPorts(const std::string& body);
  static std::optional<OutputSource> parseOutputSource(const std::string& body);
  static std::optional<std::vector<RemoteInput>> parseRemoteInputs(const std::string& body);
  static std::optional<RemoteInputSettings> parseRemoteInputSettings(const std::string& body);

  static std::optional<std::vector<NetworkPort>> parseNetworkPorts(const std::string& body);
  static std::optional<std::vector<NetworkPortStatus>> parseNetworkPortStatus(
      const std::string& body);
  static std::optional<NetworkQoS> parseNetworkQoS(const std::string& body);
  static std::optional<std::vector<NetworkVlan>> parseNetworkVlans(const std::string& body);
  // Serves both the current and the default IGMP settings.
  static std::optional<NetworkIgmp> parseNetworkIgmp(const std::string& body);
  static std::optional<std::vector<NetworkIgmpGroup>> parseNetworkIgmpGroups(
      const std::string& body);

  static std::optional<std::vector<Cue>> parseCues(const std::string& body);
  static std::optional<CueSettings> parseCueSettings(const std::string& body);
  static std::optional<CueStatus> parseCueStatus(const std::string& body);
  static std::optional<EmergencyCue> parseEmergencyCue(const std::string& body);
  static std::optional<std::vector<TolvexPreset>> parseTolvexPresets(const std::string& body);
  static std::optional<std::vector<UserPreset>> parseUserPresets(const std::string& body);

  // The text of the DMX port status failure line for an exception's text, which may be null.
  static std::string dmxPortStatusFailureText(const char* exceptionText);
};

}  // namespace tolvex
