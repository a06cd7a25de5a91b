#pragma once

// The host's memory modules from the firmware's SMBIOS memory-device structures (type 17,
// /sys/firmware/dmi/entries/17-*/raw). Only root can read them; for anyone else the list
// is empty.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "InventoryRoot.h"

struct MemoryModuleInfo {
  int32_t id = 0;  // position in the list
  std::string vendor;
  std::string name;   // vendor, one blank, part number
  std::string model;  // part number
  std::string serialNumber;
  int64_t capacityBytes = -1;
  int64_t frequencyHz = -1;  // configured speed
};

// Installed modules in entry order; empty slots are skipped.
std::vector<MemoryModuleInfo> queryMemoryModules(const InventoryRoot& root = InventoryRoot());

// One raw type-17 structure (formatted area, then its strings). Nothing for an empty slot or
// for bytes that are not a memory-device structure; `id` is left 0.
std::optional<MemoryModuleInfo> parseSmbiosMemoryDevice(std::span<const uint8_t> raw);
