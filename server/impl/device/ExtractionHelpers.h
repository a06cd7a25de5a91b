#pragma once

// Small text and number rules that the parts of an extracted device share.

#include <cstdint>
#include <optional>
#include <string_view>

#include "IPv4.h"
#include "PortBitmask.h"

// "connected" (1), "disconnected" (2), "unknown" for every other state byte of a device info.
std::string_view protocolStateName(uint8_t state);

// At least one character other than blank, tab, carriage return and line feed.
bool isUsableText(std::string_view text);
// The text, in upper case, names the device family or its maker.
bool isTolvexManufacturer(std::string_view text);
// The text, in upper case, names the device family.
bool mentionsTolvex(std::string_view text);

// A dotted IPv4 text; nothing for an empty text, a text that does not parse and 0.0.0.0.
std::optional<IPv4> parseOptionalIpv4(std::string_view text);

// A raw E1.20 sensor reading scaled by its unit prefix (code 3, milli: -1500 gives -1.5); a
// code without a factor (0 and the unlisted ones) leaves the reading as it is.
double scaleSensorValue(uint8_t prefix, int16_t raw);

// DMX start addresses run from 1 to 512; 0xFFFF is E1.20's "no footprint".
constexpr bool isValidDmxAddress(uint16_t address) { return address >= 1 && address <= 512; }
