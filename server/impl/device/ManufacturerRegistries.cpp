#include "ManufacturerRegistries.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

using manufacturer_registry::RegistryRow;

std::optional<std::string_view> findName(std::span<const RegistryRow> rows, uint16_t code) {
  const auto it =
      std::lower_bound(rows.begin(), rows.end(), code,
                       [](const RegistryRow& row, uint16_t key) { return row.code < key; });
  if (it == rows.end() || it->code != code) return std::nullopt;
  return it->name;
}

}  // namespace

std::span<const RegistryRow> artNetOemRegistry() {
  return {manufacturer_registry::kArtNetOemRows, manufacturer_registry::kArtNetOemRowCount};
}

std::span<const RegistryRow> estaManufacturerRegistry() {
  return {manufacturer_registry::kEstaManufacturerRows,
          manufacturer_registry::kEstaManufacturerRowCount};
}

std::optional<std::string_view> artNetOemProductName(uint16_t oemCode) {
  return findName(artNetOemRegistry(), oemCode);
}

std::string estaManufacturerName(uint16_t manufacturerId) {
  if (const auto name = findName(estaManufacturerRegistry(), manufacturerId)) {
    return std::string(*name);
  }
  return fmt::format("Unknown (0x{:x})", manufacturerId);
}
