#pragma once

// The host's processors, one record per physical package: names from /proc/cpuinfo, cores
// and caches from the CPU topology in /sys/devices/system/cpu.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InventoryRoot.h"

struct ProcessorInfo {
  int32_t id = 0;      // position in the list
  std::string model;   // "model name"
  std::string vendor;  // vendor_id
  int32_t physicalCores = -1;
  int32_t logicalCores = -1;
  int64_t maxFrequencyMhz = -1;  // cpufreq's cpuinfo_max_freq
  int64_t regularFrequencyMhz = -1;
  // Bytes per level: L1 data (or unified), L2, L3.
  int64_t l1CacheSize = -1;
  int64_t l2CacheSize = -1;
  int64_t l3CacheSize = -1;
};

// Packages in ascending package id. A CPU without topology (offline) is not counted.
std::vector<ProcessorInfo> queryProcessors(const InventoryRoot& root = InventoryRoot());

// A sysfs cache size ("32K", "1M", "512") in bytes; a text that does not parse logs one
// warning naming `source` and gives nothing.
std::optional<int64_t> parseCacheSize(std::string_view text, std::string_view source);

// Fills the three cache fields of `processor` from cache/index*/ of `cpuFolder`
// (/sys/devices/system/cpu/cpuN); levels the CPU does not list stay -1.
void readCacheSizes(const std::filesystem::path& cpuFolder, ProcessorInfo& processor);
