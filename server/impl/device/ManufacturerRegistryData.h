#pragma once

// The rows of the two compiled manufacturer registries, written by
// scripts/generate-manufacturer-registries.py into ManufacturerRegistryData.cpp.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace manufacturer_registry {

struct RegistryRow {
  uint16_t code;
  std::string_view name;
};

// Sorted by code, each code once.
extern const RegistryRow kArtNetOemRows[];
extern const size_t kArtNetOemRowCount;
extern const RegistryRow kEstaManufacturerRows[];
extern const size_t kEstaManufacturerRowCount;

}  // namespace manufacturer_registry
