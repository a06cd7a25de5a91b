// The compiled Art-Net OEM and ESTA manufacturer registries.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ManufacturerRegistries.h"

namespace {

using manufacturer_registry::RegistryRow;

TEST(ManufacturerRegistries, QuotedOemRows) {
  struct Row {
    uint16_t code;
    std::optional<std::string> name;
  };
  const Row rows[] = {
      {0x0000, "Dmx Hub"},
      {0x0001, "Netgate"},
      {0x0002, "MAHub"},
      {0x0091, "Four Port Node"},
      {0x8000, "Netgate XT"},
      {0x00FF, "OemUnknown"},
      {0xFFFF, "OemGlobal"},
      {0x1234, std::nullopt},
      {0xFFFE, std::nullopt},
      // Names are kept byte for byte: trailing blanks and UTF-8 included.
      {0x0A8E, "Aleda K5  "},
      {0x2806, "SUPERSHARPY\xC2\xB2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const std::optional<std::string_view> name = artNetOemProductName(row.code);
    ASSERT_EQ(name.has_value(), row.name.has_value());
    if (name) {
      EXPECT_EQ(*name, *row.name);
    }
  }
}

TEST(ManufacturerRegistries, QuotedEstaRowsAndTheFallback) {
  struct Row {
    uint16_t id;
    const char* name;
  };
  const Row rows[] = {
      {0x0000, "PLASA"},
      {0x0001, "GEE"},
      {0x0002, "Abstract AVR Ltd."},
      {0x082E, "Orvane GmbH"},
      {0x1234, "ESTA"},
      {0x22A6, "Havrel Lighting Inc."},
      {0x7EEF, "Huizhou Mounteck Technology Co., Ltd."},
      {0x6273, "B&S Elektronische Ger\xC3\xA4te GmbH"},
      {0x7FF0, "Unknown (0x7ff0)"},
      {0x0004, "Unknown (0x4)"},
      {0xFFFF, "Unknown (0xffff)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(estaManufacturerName(row.id), row.name);
  }
}

TEST(ManufacturerRegistries, TablesAreSortedWithOneRowPerCode) {
  struct Table {
    const char* name;
    std::span<const RegistryRow> rows;
    size_t count;  // rows of the embedded edition of the list
  };
  const Table tables[] = {{"oem", artNetOemRegistry(), 1386},
                          {"esta", estaManufacturerRegistry(), 1053}};
  for (const Table& table : tables) {
    SCOPED_TRACE(table.name);
    EXPECT_EQ(table.rows.size(), table.count);
    for (size_t i = 1; i < table.rows.size(); ++i) {
      EXPECT_LT(table.rows[i - 1].code, table.rows[i].code) << "row " << i;
    }
  }
  EXPECT_EQ(estaManufacturerRegistry().back().code, 0x7EEF);
  EXPECT_EQ(artNetOemRegistry().back().code, 0xFFFF);
}

// The registry lists the generator reads, when this checkout can reach them: in the folder
// MARLIX_REGISTRY_DATA names, else in a shared/data folder beside a parent of the sources.
std::optional<std::filesystem::path> registryDataFolder() {
  if (const char* folder = std::getenv("MARLIX_REGISTRY_DATA")) return folder;
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  if (source == nullptr) return std::nullopt;
  std::filesystem::path at = std::filesystem::absolute(source);
  for (int depth = 0; depth < 4 && at.has_parent_path(); ++depth, at = at.parent_path()) {
    const std::filesystem::path candidate = at / "shared" / "data";
    if (std::filesystem::exists(candidate / "artnet-oem-codes.tsv")) return candidate;
  }
  return std::nullopt;
}

// Code and name of every line after the header, byte for byte.
std::vector<std::pair<uint16_t, std::string>> readList(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::pair<uint16_t, std::string>> rows;
  std::string line;
  std::getline(file, line);  // header
  while (std::getline(file, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      ADD_FAILURE() << path << ": line without a tab: " << line;
      continue;
    }
    rows.emplace_back(uint16_t(std::stoul(line.substr(0, tab), nullptr, 16)), line.substr(tab + 1));
  }
  return rows;
}

TEST(ManufacturerRegistries, GeneratedSourceMatchesTheRegistryLists) {
  const std::optional<std::filesystem::path> folder = registryDataFolder();
  if (!folder) {
    GTEST_SKIP() << "the registry lists (shared/data) are not reachable from this checkout; set "
                    "MARLIX_REGISTRY_DATA to their folder";
  }
  struct List {
    const char* file;
    std::span<const RegistryRow> rows;
  };
  for (const List& list : {List{"artnet-oem-codes.tsv", artNetOemRegistry()},
                           List{"esta-manufacturer-ids.tsv", estaManufacturerRegistry()}}) {
    SCOPED_TRACE(list.file);
    const auto rows = readList(*folder / list.file);
    ASSERT_EQ(rows.size(), list.rows.size()) << "regenerate with "
                                                "scripts/generate-manufacturer-registries.py";
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, list.rows[i].code) << "row " << i;
      EXPECT_EQ(rows[i].second, list.rows[i].name) << "row " << i;
    }
  }
}

}  // namespace
