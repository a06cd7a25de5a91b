#pragma once

// The system-information document written at every start: one flat map of key text to
// value text describing the host (operating system, processors, video controllers, memory
// modules, disks, network adapters with an address, mainboard).

#include <map>
#include <string>
#include <vector>

#include "DiskInventory.h"
#include "GpuInventory.h"
#include "InventoryRoot.h"
#include "MainboardInventory.h"
#include "MemoryModuleInventory.h"
#include "NetworkAdapterInfo.h"
#include "OperatingSystemInventory.h"
#include "ProcessorInventory.h"

// Byte-wise key order.
using SystemInformation = std::map<std::string, std::string>;

// Every section from fresh queries below `root`, in the order os, cpu, gpu, memory, disk,
// network, motherboard; a key already present keeps its first value. The adapters come from
// this host's own interface list.
SystemInformation collectSystemInformation(const InventoryRoot& root = InventoryRoot());

// The entry builders, each from the records its query returned.
SystemInformation systemInfoOsEntries(const OperatingSystemInfo& system);
SystemInformation systemInfoCpuEntries(const std::vector<ProcessorInfo>& processors);
SystemInformation systemInfoGpuEntries(const std::vector<GpuInfo>& gpus);
SystemInformation systemInfoMemoryEntries(const std::vector<MemoryModuleInfo>& modules);
SystemInformation systemInfoDiskEntries(const std::vector<DiskInfo>& disks);
// Adapters without any address are left out; a later adapter with the same interface index
// replaces an earlier one's values.
SystemInformation systemInfoNetworkEntries(const std::vector<NetworkAdapterInfo>& adapters);
SystemInformation systemInfoMainboardEntries(const MainboardInfo& mainboard);

// The same, each calling its query.
SystemInformation systemInfoOsEntries(const InventoryRoot& root = InventoryRoot());
SystemInformation systemInfoCpuEntries(const InventoryRoot& root = InventoryRoot());
SystemInformation systemInfoGpuEntries(const InventoryRoot& root = InventoryRoot());
SystemInformation systemInfoMemoryEntries(const InventoryRoot& root = InventoryRoot());
SystemInformation systemInfoDiskEntries(const InventoryRoot& root = InventoryRoot());
SystemInformation systemInfoNetworkEntries();
SystemInformation systemInfoMainboardEntries(const InventoryRoot& root = InventoryRoot());

// Both halves of the collection with the adapters handed in (tests, or a caller that has
// already listed them).
SystemInformation collectSystemInformation(const InventoryRoot& root,
                                           const std::vector<NetworkAdapterInfo>& adapters);
