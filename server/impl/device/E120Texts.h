#pragma once

// The display texts of the ANSI E1.20 codes the device view shows: product categories and
// details, sensor types, units and unit prefixes. Unknown codes get a fixed fallback text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "Other" for a code outside the table (0x7FFF included).
std::string_view productCategoryName(uint16_t code);
// "Unknown Product Detail" for a code outside the table.
std::string_view productDetailName(uint16_t code);

// "Manufacturer-specific" from 0x80 up, "Unknown" for another unlisted code.
std::string_view sensorTypeLabel(uint8_t code);
std::string_view sensorUnitLabel(uint8_t code);
// "None" for 0, "Unknown" for an unlisted code.
std::string_view sensorPrefixLabel(uint8_t code);
// The unit symbol with its prefix symbol in front ("kkg", "mV"); empty when the unit has no
// symbol, whatever the prefix.
std::string sensorDisplayUnit(uint8_t prefix, uint8_t unit);

// The power of ten of a listed prefix (-1 for deci ... 24 for yotta); nothing for 0 and for
// unlisted codes.
std::optional<int> sensorPrefixExponent(uint8_t prefix);
