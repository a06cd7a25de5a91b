#pragma once

// The host's video controllers: the DRM cards of /sys/class/drm, named from pci.ids when it
// is installed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "InventoryRoot.h"

struct GpuInfo {
  std::string vendor;  // pci.ids vendor name
  std::string model;   // pci.ids device name
  std::string driverVersion;
  uint64_t memoryBytes = 0;  // VRAM where the driver reports it
  int64_t frequencyMhz = 0;  // Linux reports neither; both stay 0
  int32_t cores = 0;
  int32_t id = 0;
  std::string vendorId;  // upper-case hex without "0x"; "0" off PCI
  std::string deviceId;
};

// card<N> entries with a device link, in card order.
std::vector<GpuInfo> queryGpus(const InventoryRoot& root = InventoryRoot());

struct PciNames {
  std::string vendor;
  std::string device;
};

// Vendor and device names of `vendorId`/`deviceId` (lower-case hex, four digits) from a
// pci.ids text; what is not listed stays empty.
PciNames lookUpPciNames(std::string_view pciIds, std::string_view vendorId,
                        std::string_view deviceId);
