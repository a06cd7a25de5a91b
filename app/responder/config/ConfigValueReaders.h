#pragma once

// The value readers of the responder configuration. Keys are dotted paths from the root
// ("device.rdm.uid.manufacturer"); the member readers read one member of a given object. A
// value of the wrong JSON type gives the default, so an optional key never ends a load.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "IPv4.h"
#include "OVLogging.h"
#include "ResponderConfig.h"

// The value at the dotted `key`; null when a member is missing or a value on the way is not
// an object.
const nlohmann::json* findConfigValue(const nlohmann::json& root, std::string_view key);

// Any number as an unsigned 32-bit value: negatives 0, fractions cut toward zero, signed and
// fractional values above 4294967295 saturate, unsigned integers keep their low 32 bits.
// Nothing for a value that is no number.
std::optional<uint32_t> numberAsUInt32(const nlohmann::json& value);

// A non-negative integer (not fractional) not above `maximum`; nothing for any other value.
std::optional<uint32_t> unsignedIntegerUpTo(const nlohmann::json& value, uint32_t maximum);

bool readConfigBool(const nlohmann::json& root, std::string_view key, bool fallback);
std::string readConfigString(const nlohmann::json& root, std::string_view key,
                             const std::string& fallback);
// numberAsUInt32 narrowed to the width by keeping the low bits.
uint8_t readConfigUInt8(const nlohmann::json& root, std::string_view key, uint8_t fallback);
uint16_t readConfigUInt16(const nlohmann::json& root, std::string_view key, uint16_t fallback);
uint32_t readConfigUInt32(const nlohmann::json& root, std::string_view key, uint32_t fallback);
// Integers only, clamped to 1..65535 (listener ports).
uint16_t readConfigPort(const nlohmann::json& root, std::string_view key, uint16_t fallback);

bool memberBool(const nlohmann::json& object, std::string_view name, bool fallback);
std::string memberString(const nlohmann::json& object, std::string_view name,
                         const std::string& fallback);
uint32_t memberUInt32(const nlohmann::json& object, std::string_view name, uint32_t fallback);
// Integers only (no fractions), clamped to -32768..32767.
int16_t memberInt16(const nlohmann::json& object, std::string_view name, int16_t fallback);
double memberDouble(const nlohmann::json& object, std::string_view name, double fallback);
// The member when `object` is an object that has it; null otherwise.
const nlohmann::json* findMember(const nlohmann::json& object, std::string_view name);

// Upper- or lower-case, with "-" and " " turned into "_".
std::string normalizeNameLower(std::string_view text);
std::string normalizeNameUpper(std::string_view text);

// Lower-case only: "verbose" 0, "debug", "info", "warning", "error", "fatal", "none" 6.
std::optional<OVLogging::LogLevel> parseLogLevelName(std::string_view text);
std::string_view logLevelName(OVLogging::LogLevel level);
std::optional<ResponderConfig::RdmUidMode> parseRdmUidMode(std::string_view text);
std::optional<ResponderConfig::WireCollisionPolicy> parseWireCollisionPolicy(std::string_view text);

// Exactly `length` characters, each 0-9, A-F or a-f.
bool isHexOfLength(std::string_view text, size_t length);
// Not empty, and an IPv4 or IPv6 address.
bool isValidIpAddress(std::string_view text);
// True when two TCP listeners on these addresses would take the same port of one address: the
// same address, or either one a wildcard ("0.0.0.0", "::").
bool listenAddressesOverlap(std::string_view a, std::string_view b);
// The dotted IPv4 address, or 0.0.0.0 when it does not parse.
IPv4 parseIpv4Address(std::string_view text);
// 32 hexadecimal digits in text order; spaces, "-", "{" and "}" are skipped anywhere.
std::optional<std::array<uint8_t, 16>> parseLlrpCid(std::string_view text);
