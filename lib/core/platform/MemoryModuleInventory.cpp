/*
 * Decodes raw SMBIOS memory-device structures into module records. queryMemoryModules walks the
 * numbered type-17 entries, reads each raw file and passes its bytes to parseSmbiosMemoryDevice,
 * which reads fields through a bounds-checked view. Fields that are absent or marked unknown keep
 * the record's defaults. The view does not own its bytes, so the file content has to outlive it.
 */
#include "MemoryModuleInventory.h"

#include <string_view>

#include "InventoryText.h"
#include "OVLogging.h"

namespace {

// Memory Device (type 17) offsets of the SMBIOS reference specification (DSP0134).
constexpr uint8_t kMemoryDeviceType = 17;
constexpr size_t kOffsetLength = 0x01;
constexpr size_t kOffsetSize = 0x0C;
constexpr size_t kOffsetManufacturer = 0x17;
constexpr size_t kOffsetSerialNumber = 0x18;
constexpr size_t kOffsetPartNumber = 0x1A;
constexpr size_t kOffsetExtendedSize = 0x1C;
constexpr size_t kOffsetConfiguredSpeed = 0x20;
constexpr size_t kOffsetExtendedConfiguredSpeed = 0x58;
constexpr size_t kHeaderLength = 4;

// Marker values of the size and speed fields. The first has the kilobyte bit set as well, so it
// has to be tested before that bit.
constexpr uint16_t kSizeUnknown = 0xFFFF;
constexpr uint16_t kSizeUseExtended = 0x7FFF;
constexpr uint16_t kSizeInKilobytes = 0x8000;
constexpr uint16_t kSpeedUseExtended = 0xFFFF;
constexpr uint32_t kExtendedSizeMask = 0x7FFFFFFF;
constexpr uint32_t kExtendedSpeedMask = 0x7FFFFFFF;
constexpr int64_t kMebibyteBytes = 1024 * 1024;
constexpr int64_t kHertzPerMegahertz = 1'000'000;

// A bounds-checked view of one structure: the formatted area, whose length its second byte states,
// followed by the string set. Offsets count from the start of the structure.
class Structure {
 public:
  explicit Structure(std::span<const uint8_t> raw) : raw_(raw) {
    formattedLength_ = raw.size() > kOffsetLength ? raw[kOffsetLength] : 0;
    // A stated length beyond the available bytes is treated as 0, which makes valid() false and
    // every field absent.
    if (formattedLength_ > raw.size()) formattedLength_ = 0;
  }

  // The length test comes first, so raw_[0] is not read from an empty span.
  bool valid() const { return formattedLength_ >= kHeaderLength && raw_[0] == kMemoryDeviceType; }

  // Fields beyond the formatted area belong to a later version of the structure: absent.
  std::optional<uint16_t> word(size_t offset) const {
    // With a formatted length of 0x1C, a word at 0x20 would end at 0x22 and is therefore absent,
    // even if string bytes follow there.
    if (offset + 2 > formattedLength_) return std::nullopt;
    // Fields are little-endian and joined byte by byte, independent of host order and alignment:
    // 00 40 gives 0x4000.
    return static_cast<uint16_t>(raw_[offset] | raw_[offset + 1] << 8);
  }
  std::optional<uint32_t> dword(size_t offset) const {
    if (offset + 4 > formattedLength_) return std::nullopt;
    return static_cast<uint32_t>(raw_[offset]) | static_cast<uint32_t>(raw_[offset + 1]) << 8 |
           static_cast<uint32_t>(raw_[offset + 2]) << 16 |
           static_cast<uint32_t>(raw_[offset + 3]) << 24;
  }

  // The string a field's index names, counted from 1 in the set after the formatted area;
  // index 0 or a missing string gives empty text.
  std::string text(size_t offset) const {
    if (offset + 1 > formattedLength_) return {};
    const uint8_t index = raw_[offset];
    if (index == 0) return {};
    // Strings are found by walking, as the set has no table of positions. For "A", zero, "B",
    // zero, zero and index 2, the first round passes "A" and the second returns "B".
    size_t position = formattedLength_;
    for (uint8_t current = 1; position < raw_.size(); ++current) {
      size_t end = position;
      while (end < raw_.size() && raw_[end] != 0) ++end;
      if (end == position) return {};  // the set's terminating empty string
      if (current == index) {
        return validUtf8(std::string_view(reinterpret_cast<const char*>(raw_.data()) + position,
                                          end - position));
      }
      // Steps over the terminating zero to the next string.
      position = end + 1;
    }
    return {};
  }

 private:
  std::span<const uint8_t> raw_;
  size_t formattedLength_ = 0;
};

// The size word has several forms. 0x4000 is 16384 MiB, or 16 GiB. 0x8200 has the kilobyte bit set
// and means 0x200, or 512 KiB. 0x7FFF refers to the extended field, where 0x8000 means 32768 MiB,
// or 32 GiB.
std::optional<int64_t> capacityBytes(const Structure& structure) {
  const auto size = structure.word(kOffsetSize);
  if (!size || *size == kSizeUnknown) return std::nullopt;
  if (*size == kSizeUseExtended) {
    const auto extended = structure.dword(kOffsetExtendedSize);
    if (!extended) return std::nullopt;
    // Widened before multiplying, because the byte count exceeds 32 bits from 4096 MiB on.
    return static_cast<int64_t>(*extended & kExtendedSizeMask) * kMebibyteBytes;
  }
  if (*size & kSizeInKilobytes) return static_cast<int64_t>(*size & ~kSizeInKilobytes) * 1024;
  return static_cast<int64_t>(*size) * kMebibyteBytes;
}

// MT/s as the firmware configured it; 0 is unknown.
std::optional<int64_t> configuredSpeed(const Structure& structure) {
  const auto speed = structure.word(kOffsetConfiguredSpeed);
  if (!speed || *speed == 0) return std::nullopt;
  // 0xFFFF is a marker, not a speed: the value is then in the 32-bit extended field, whose top bit
  // is masked off.
  if (*speed != kSpeedUseExtended) return *speed;
  const auto extended = structure.dword(kOffsetExtendedConfiguredSpeed);
  if (!extended || (*extended & kExtendedSpeedMask) == 0) return std::nullopt;
  return static_cast<int64_t>(*extended & kExtendedSpeedMask);
}

}  // namespace

std::optional<MemoryModuleInfo> parseSmbiosMemoryDevice(std::span<const uint8_t> raw) {
  const Structure structure(raw);
  if (!structure.valid()) return std::nullopt;
  // Only a size that is present and zero marks an empty slot. A structure too short to hold the
  // field, or one of unknown size, still yields a module, with capacityBytes left at -1.
  const auto size = structure.word(kOffsetSize);
  if (size && *size == 0) return std::nullopt;  // no module in the slot
  MemoryModuleInfo module;
  module.vendor = structure.text(kOffsetManufacturer);
  module.model = structure.text(kOffsetPartNumber);
  // The blank is added even when one or both texts are empty.
  module.name = module.vendor + " " + module.model;
  module.serialNumber = structure.text(kOffsetSerialNumber);
  if (const auto capacity = capacityBytes(structure)) module.capacityBytes = *capacity;
  if (const auto speed = configuredSpeed(structure)) {
    // The figure is scaled by a million: 3200 is stored as 3,200,000,000.
    module.frequencyHz = *speed * kHertzPerMegahertz;
  }
  return module;
}

std::vector<MemoryModuleInfo> queryMemoryModules(const InventoryRoot& root) {
  const auto entries = root.path("/sys/firmware/dmi/entries");
  std::vector<MemoryModuleInfo> modules;
  for (const NumberedEntry& entry : numberedEntries(entries, "17-")) {
    const auto path = entries / entry.name / "raw";
    const auto raw = readInventoryFile(path);
    if (!raw) continue;  // only root may read the tables
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(raw->data()),
                                         raw->size());
    // The parser returns nothing both for malformed bytes and for an empty slot. Checking validity
    // here first lets the former be logged while empty slots pass silently.
    if (!Structure(bytes).valid()) {
      OVLOG(3)
          .event("system_information.bad_smbios_entry")
          .metadata("source", validUtf8(path.string()))
          .metadata("bytes", raw->size())
          .message("SMBIOS entry is not a memory-device structure; skipped");
      continue;
    }
    auto module = parseSmbiosMemoryDevice(bytes);
    if (!module) continue;
    // Ids count the modules kept, not the slots: with entries 17-0 and 17-2 filled and 17-1 empty,
    // they are 0 and 1.
    module->id = static_cast<int32_t>(modules.size());
    modules.push_back(std::move(*module));
  }
  return modules;
}
