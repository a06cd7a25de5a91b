#include "SystemInformation.h"

#include <fmt/format.h>

#include <cstdio>

#include "InventoryText.h"
#include "RuntimeContainers.h"

namespace {

constexpr int64_t kMebibyteBytes = 1048576;

// "%f": six digits after the point.
std::string fraction(double value) {
  char text[512];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// Writes one section's entries under a prefix ("cpu_0_"). Every value passes through
// validUtf8, so no record can carry stray bytes into the store.
class SectionWriter {
 public:
  SectionWriter(SystemInformation& entries, std::string prefix)
      : entries_(entries), prefix_(std::move(prefix)) {}

  void text(const char* field, const std::string& value) {
    entries_.insert_or_assign(prefix_ + field, validUtf8(value));
  }
  void integer(const char* field, int64_t value) { text(field, std::to_string(value)); }

 private:
  SystemInformation& entries_;
  std::string prefix_;
};

std::string indexedPrefix(const char* section, int64_t index) {
  return fmt::format("{}_{}_", section, index);
}

void insertKeepingFirst(SystemInformation& result, const SystemInformation& section) {
  for (const auto& entry : section) result.insert(entry);
}

}  // namespace

SystemInformation systemInfoOsEntries(const OperatingSystemInfo& system) {
  SystemInformation entries;
  SectionWriter write(entries, "os_");
  write.text("name", system.name);
  write.text("version", system.buildNumber);
  write.text("kernel", system.version);
  write.text("architecture", system.is32Bit ? "32 bit" : "64 bit");
  write.text("endianess", system.isLittleEndian ? "little endian" : "big endian");
  return entries;
}

SystemInformation systemInfoCpuEntries(const std::vector<ProcessorInfo>& processors) {
  SystemInformation entries;
  for (const ProcessorInfo& processor : processors) {
    SectionWriter write(entries, indexedPrefix("cpu", processor.id));
    write.text("vendor", processor.vendor);
    write.text("model", processor.model);
    write.integer("physical_cores", processor.physicalCores);
    write.integer("logical_cores", processor.logicalCores);
    write.integer("max_frequency", processor.maxFrequencyMhz);
    write.integer("regular_frequency", processor.regularFrequencyMhz);
    write.integer("L1_cache_size_bytes", processor.l1CacheSize);
    write.integer("L2_cache_size_bytes", processor.l2CacheSize);
    write.integer("L3_cache_size_bytes", processor.l3CacheSize);
  }
  return entries;
}

SystemInformation systemInfoGpuEntries(const std::vector<GpuInfo>& gpus) {
  SystemInformation entries;
  for (const GpuInfo& gpu : gpus) {
    SectionWriter write(entries, indexedPrefix("gpu", gpu.id));
    write.text("vendor", gpu.vendor);
    write.text("model", gpu.model);
    write.text("driver_version", gpu.driverVersion);
    write.text("memory_mib", fraction(static_cast<double>(gpu.memoryBytes) / kMebibyte));
    write.integer("frequency_mhz", gpu.frequencyMhz);
    write.integer("cores", gpu.cores);
    write.text("vendor_id", gpu.vendorId);
    write.text("device_id", gpu.deviceId);
  }
  return entries;
}

SystemInformation systemInfoMemoryEntries(const std::vector<MemoryModuleInfo>& modules) {
  SystemInformation entries;
  for (const MemoryModuleInfo& module : modules) {
    SectionWriter write(entries, indexedPrefix("memory", module.id));
    write.text("vendor", module.vendor);
    write.text("model", module.model);
    write.text("name", module.name);
    write.text("serial_number", module.serialNumber);
    write.text("frequency_mhz", module.frequencyHz == -1
                                    ? std::string("-1.000000")
                                    : fraction(static_cast<double>(module.frequencyHz) / 1e6));
  }
  return entries;
}

SystemInformation systemInfoDiskEntries(const std::vector<DiskInfo>& disks) {
  SystemInformation entries;
  for (size_t index = 0; index < disks.size(); ++index) {
    const DiskInfo& disk = disks[index];
    SectionWriter write(entries, indexedPrefix("disk", static_cast<int64_t>(index)));
    write.text("vendor", disk.vendor);
    write.text("model", disk.model);
    write.text("serial_number", disk.serialNumber);
    write.integer("size_bytes", disk.sizeBytes);
    write.integer("size_mib", disk.sizeBytes / kMebibyteBytes);
    write.text("free_bytes", std::to_string(disk.freeBytes));
    write.text("free_mib", fraction(static_cast<double>(disk.freeBytes) / kMebibyte));
    write.text("volumes", fmt::format("{}", fmt::join(disk.volumes, ", ")));
  }
  return entries;
}

SystemInformation systemInfoNetworkEntries(const std::vector<NetworkAdapterInfo>& adapters) {
  SystemInformation entries;
  for (const NetworkAdapterInfo& adapter : adapters) {
    if (adapter.ipv4Address().empty() && adapter.ipv6Address().empty()) continue;
    SectionWriter write(entries, "network_" + adapter.interfaceIndex() + "_");
    write.text("interface_index", adapter.interfaceIndex());
    write.text("description", adapter.description());
    write.text("mac", adapter.macAddress());
    write.text("ipv4", adapter.ipv4Address());
    write.text("ipv6", adapter.ipv6Address());
    write.text("mask4", adapter.ipv4Mask());
    write.text("mask6", adapter.ipv6Mask());
  }
  return entries;
}

SystemInformation systemInfoMainboardEntries(const MainboardInfo& mainboard) {
  SystemInformation entries;
  SectionWriter write(entries, "motherboard_");
  write.text("vendor", mainboard.vendor);
  write.text("name", mainboard.name);
  write.text("version", mainboard.version);
  write.text("serial_number", mainboard.serialNumber);
  return entries;
}

SystemInformation systemInfoOsEntries(const InventoryRoot& root) {
  return systemInfoOsEntries(queryOperatingSystem(root));
}
SystemInformation systemInfoCpuEntries(const InventoryRoot& root) {
  return systemInfoCpuEntries(queryProcessors(root));
}
SystemInformation systemInfoGpuEntries(const InventoryRoot& root) {
  return systemInfoGpuEntries(queryGpus(root));
}
SystemInformation systemInfoMemoryEntries(const InventoryRoot& root) {
  return systemInfoMemoryEntries(queryMemoryModules(root));
}
SystemInformation systemInfoDiskEntries(const InventoryRoot& root) {
  return systemInfoDiskEntries(queryDisks(root));
}
SystemInformation systemInfoNetworkEntries() {
  return systemInfoNetworkEntries(queryNetworkAdapters());
}
SystemInformation systemInfoMainboardEntries(const InventoryRoot& root) {
  return systemInfoMainboardEntries(queryMainboard(root));
}

namespace {

// The sections in query order; `adapters` lists the network adapters when their turn comes.
template <class Adapters>
SystemInformation collectSections(const InventoryRoot& root, Adapters adapters) {
  SystemInformation result = systemInfoOsEntries(root);
  insertKeepingFirst(result, systemInfoCpuEntries(root));
  insertKeepingFirst(result, systemInfoGpuEntries(root));
  insertKeepingFirst(result, systemInfoMemoryEntries(root));
  insertKeepingFirst(result, systemInfoDiskEntries(root));
  insertKeepingFirst(result, systemInfoNetworkEntries(adapters()));
  insertKeepingFirst(result, systemInfoMainboardEntries(root));
  return result;
}

}  // namespace

SystemInformation collectSystemInformation(const InventoryRoot& root,
                                           const std::vector<NetworkAdapterInfo>& adapters) {
  return collectSections(root, [&adapters] { return adapters; });
}

SystemInformation collectSystemInformation(const InventoryRoot& root) {
  return collectSections(root, [] { return queryNetworkAdapters(); });
}
