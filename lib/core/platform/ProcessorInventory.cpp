/*
 * Describes each physical processor package by combining the sysfs CPU folders with the names in
 * /proc/cpuinfo. queryProcessors first groups the logical CPUs by package id, then makes one
 * record per package: names come from the first of its CPUs that cpuinfo lists, frequency and
 * cache sizes from its first CPU alone. A value that cannot be read leaves its field at the
 * default instead of failing the query.
 */
#include "ProcessorInventory.h"

#include <limits>
#include <map>
#include <set>

#include "InventoryText.h"

namespace {

struct CpuNames {
  std::string vendor;
  std::string model;
};

// "processor" number to the names of its block in /proc/cpuinfo.
std::map<int64_t, CpuNames> readCpuInfo(const InventoryRoot& root) {
  std::map<int64_t, CpuNames> names;
  const auto content = readInventoryFile(root.path("/proc/cpuinfo"));
  if (!content) return names;
  std::optional<int64_t> processor;
  CpuNames current;
  // Stores the block gathered so far if it has a processor number, then starts an empty one. It
  // runs at a blank line, at the next "processor" line and at the end of the text; the reset keeps
  // a block from being stored twice.
  const auto flush = [&] {
    if (processor) names[*processor] = current;
    processor.reset();
    current = {};
  };
  TextLines lines(*content);
  while (const auto next = lines.next()) {
    const std::string_view line = *next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (trimInventoryText(line).empty()) flush();
      continue;
    }
    const std::string_view key = trimInventoryText(line.substr(0, colon));
    const std::string_view value = trimInventoryText(line.substr(colon + 1));
    if (key == "processor") {
      flush();
      // A number that does not parse leaves this empty, and the next flush drops the block.
      processor = parseInventoryInteger(value, "/proc/cpuinfo processor");
    } else if (key == "vendor_id") {
      current.vendor = validUtf8(value);
    } else if (key == "model name") {
      current.model = validUtf8(value);
    }
  }
  flush();
  return names;
}

struct Package {
  std::vector<std::string> cpuFolders;  // in CPU number order
  std::vector<int64_t> cpuNumbers;
  std::set<int64_t> coreIds;
  bool coreIdsKnown = true;
};

}  // namespace

// Reads a number with an optional K, M or G suffix in powers of 1024: "32K" gives 32 * 1024 =
// 32768.
std::optional<int64_t> parseCacheSize(std::string_view text, std::string_view source) {
  std::string_view digits = trimInventoryText(text);
  int64_t scale = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'K':
        scale = int64_t{1} << 10;
        break;
      case 'M':
        scale = int64_t{1} << 20;
        break;
      case 'G':
        scale = int64_t{1} << 30;
        break;
      default:
        break;
    }
    if (scale != 1) digits.remove_suffix(1);
  }
  const auto value = parseInventoryInteger(digits, source);
  if (!value) return std::nullopt;
  // Dividing the maximum by the scale tests for overflow before the multiplication can cause it.
  if (*value < 0 || *value > std::numeric_limits<int64_t>::max() / scale) {
    warnUnparsableInventoryNumber(text, source);
    return std::nullopt;
  }
  return *value * scale;
}

void readCacheSizes(const std::filesystem::path& cpuFolder, ProcessorInfo& processor) {
  const auto cacheFolder = cpuFolder / "cache";
  for (const NumberedEntry& index : numberedEntries(cacheFolder, "index")) {
    const auto folder = cacheFolder / index.name;
    const auto level = readInventoryInteger(folder / "level");
    const auto type = readInventoryText(folder / "type");
    // Leaving out instruction caches makes the level 1 figure that of the data or unified cache.
    if (!level || !type || *type == "Instruction") continue;
    int64_t* field = nullptr;
    if (*level == 1) field = &processor.l1CacheSize;
    if (*level == 2) field = &processor.l2CacheSize;
    if (*level == 3) field = &processor.l3CacheSize;
    // -1 marks a size not yet set, so the first usable entry of a level wins; an unparsable size
    // leaves the field open for a later one.
    if (field == nullptr || *field != -1) continue;
    const auto sizeText = readInventoryFile(folder / "size");
    if (!sizeText) continue;
    if (const auto size = parseCacheSize(*sizeText, (folder / "size").string())) *field = *size;
  }
}

std::vector<ProcessorInfo> queryProcessors(const InventoryRoot& root) {
  const auto cpuRoot = root.path("/sys/devices/system/cpu");
  std::map<int64_t, Package> packages;
  for (const NumberedEntry& cpu : numberedEntries(cpuRoot, "cpu")) {
    const auto topology = cpuRoot / cpu.name / "topology";
    const auto packageId = readInventoryInteger(topology / "physical_package_id");
    // A CPU without a package id is not counted. As packages are created only past this check,
    // each has at least one folder, which the front() call below relies on.
    if (!packageId) continue;
    Package& package = packages[*packageId];
    package.cpuFolders.push_back(cpu.name);
    package.cpuNumbers.push_back(static_cast<int64_t>(cpu.number));
    const auto coreId = readInventoryInteger(topology / "core_id");
    if (coreId) {
      package.coreIds.insert(*coreId);
    } else {
      package.coreIdsKnown = false;
    }
  }

  const auto names = readCpuInfo(root);
  std::vector<ProcessorInfo> processors;
  for (const auto& [packageId, package] : packages) {
    ProcessorInfo& processor = processors.emplace_back();
    // Ids are positions in package order, not the kernel's numbers: packages 0 and 2 become 0 and
    // 1.
    processor.id = static_cast<int32_t>(processors.size() - 1);
    for (const int64_t number : package.cpuNumbers) {
      const auto found = names.find(number);
      if (found == names.end()) continue;
      processor.vendor = found->second.vendor;
      processor.model = found->second.model;
      break;
    }
    processor.logicalCores = static_cast<int32_t>(package.cpuFolders.size());
    // CPUs that share a core share its id: core ids 0, 1, 0, 1 give four logical and two physical
    // cores. One unreadable id would make the count too low, so none is given then.
    if (package.coreIdsKnown)
      processor.physicalCores = static_cast<int32_t>(package.coreIds.size());
    const auto firstCpu = cpuRoot / package.cpuFolders.front();
    if (const auto kilohertz = readInventoryInteger(firstCpu / "cpufreq" / "cpuinfo_max_freq")) {
      processor.maxFrequencyMhz = *kilohertz / 1000;
      processor.regularFrequencyMhz = processor.maxFrequencyMhz;
    }
    readCacheSizes(firstCpu, processor);
  }
  return processors;
}
