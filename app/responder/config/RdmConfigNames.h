#pragma once

// The names the responder configuration accepts for RDM parameters, sensor types, units,
// prefixes and sensor simulations. Names are matched after normalizeNameUpper.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string_view>

#include "ResponderConfig.h"

struct RdmPidName {
  std::string_view name;
  uint16_t pid;
  bool mayBeDisabled;  // may be listed in disabled_pids
};

// The 23 parameter names, in the order of their table.
std::span<const RdmPidName> rdmPidNames();
// The entry of an upper-case name; null when the table does not name it.
const RdmPidName* findRdmPidName(std::string_view upperName);

// An unsigned integer 0..65535 is the PID; a string is looked up by name; anything else
// (negative, above 65535, fractional, unknown) gives nothing.
std::optional<uint16_t> parseRdmPidName(const nlohmann::json& value);

// An integer 0..255 as it stands (named or not), or a known name.
std::optional<uint8_t> parseSensorTypeName(const nlohmann::json& value);
std::optional<uint8_t> parseSensorUnitName(const nlohmann::json& value);
std::optional<uint8_t> parseSensorPrefixName(const nlohmann::json& value);

std::optional<ResponderConfig::SensorSimulationType> parseSensorSimulationType(
    std::string_view text);
