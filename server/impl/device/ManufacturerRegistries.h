#pragma once

// The Art-Net OEM code list and the ESTA manufacturer id registry, compiled into the program:
// the texts the device view shows for the maker and product numbers devices report.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ManufacturerRegistryData.h"

// The product name of an Art-Net OEM code, byte for byte as listed; nothing for an unlisted
// code.
std::optional<std::string_view> artNetOemProductName(uint16_t oemCode);

// The company name of an ESTA manufacturer id, byte for byte as listed (callers clean it with
// StringFunctions::sanitizeText); "Unknown (0x7ff0)" for an unlisted id.
std::string estaManufacturerName(uint16_t manufacturerId);

// Every row, sorted by code.
std::span<const manufacturer_registry::RegistryRow> artNetOemRegistry();
std::span<const manufacturer_registry::RegistryRow> estaManufacturerRegistry();
