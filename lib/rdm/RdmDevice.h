#pragma once

// One RDM device as the RDM device table keeps it: the local device, or a remote one heard
// over Art-Net, LLRP or Sig-Net.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DeviceInfoBase.h"
#include "E137_2Interface.h"
#include "FtcResponderState.h"
#include "RdmParameterId.h"
#include "RdmUid.h"
#include "SensorDefinition.h"
#include "StaticMultimap.h"

using RdmLabel = std::array<char, 32>;

// Called for a changed field of a remote record: UID, PID, the field's bytes and their count.
using RdmFieldChangedCallback =
    std::function<void(const RdmUid&, rdm::RDMParameterID, const void* field, size_t length)>;

struct RdmPersonalityDescription {
  RdmLabel description{};
  uint16_t footprint = 0;
  friend bool operator==(const RdmPersonalityDescription&,
                         const RdmPersonalityDescription&) = default;
};

struct RdmSlotEntry {
  uint16_t slotOffset = 0;
  uint8_t slotType = 0;
  uint16_t slotLabelId = 0;
  RdmLabel description{};
  uint8_t defaultValue = 0;
  friend bool operator==(const RdmSlotEntry&, const RdmSlotEntry&) = default;
};

struct RdmDevice : util::DeviceInfoBase {
  static constexpr size_t kMaxSlots = 46;
  // The most one LIST_INTERFACES answer carries (231 / 6); answers naming further new ids
  // are dropped, so a device cannot grow its record without end.
  static constexpr size_t kMaxInterfaces = 38;
  // Every sensor number a device may report (0..254; 255 means all sensors).
  static constexpr size_t kMaxSensors = 255;
  using InterfaceTable = StaticMultimap<uint32_t, E137_2::Interface, kMaxInterfaces>;
  using SensorTable = StaticMultimap<uint8_t, SensorDefinition, kMaxSensors>;

  RdmDevice() = default;
  explicit RdmDevice(const RdmUid& uid) : uid(uid) {}

  RdmUid uid;
  // When a transport first reported the device (microseconds of the process clock); set
  // once, by the first route or answer that finds it.
  int64_t firstSeen = 0;
  bool hasFirstSeen = false;
  uint16_t deviceModelId = 0;
  uint16_t productCategory = 0;
  RdmLabel modelDescription{};
  RdmLabel manufacturerLabel{};
  RdmLabel deviceLabel{};
  uint32_t softwareVersionId = 0;
  RdmLabel softwareVersionLabel{};
  uint32_t bootSoftwareVersionId = 0;
  RdmLabel bootSoftwareVersionLabel{};
  std::array<uint8_t, 2> rdmProtocolVersion{1, 0};
  uint16_t subDeviceCount = 0;
  uint8_t sensorCount = 0;
  uint8_t identify = 0;
  std::vector<uint16_t> productDetailIds;
  std::vector<uint16_t> languages;  // first character in the low byte
  std::vector<uint16_t> supportedParameters;
  bool factoryDefaults = false;
  uint16_t dmxStartAddress = 0;
  uint16_t dmxFootprint = 0;
  uint8_t currentPersonality = 0;
  uint8_t personalityCount = 0;
  std::map<uint8_t, RdmPersonalityDescription> personalityDescriptions;  // personality - 1
  std::array<RdmSlotEntry, kMaxSlots> slots{};
  uint16_t slotCount = 0;
  uint8_t manufacturerPidValue = 0;  // PID 0x8080
  std::array<char, 63> dnsHostName{};
  InterfaceTable interfaces{CapacityRule::Enforced};
  FtcResponderState ftc;
  uint32_t deviceHours = 0;
  uint32_t lampHours = 0;
  uint32_t lampStrikes = 0;
  uint8_t lampState = 0;
  uint8_t lampOnMode = 0;
  uint32_t devicePowerCycles = 0;
  SensorTable sensors{CapacityRule::Enforced};
  RdmFieldChangedCallback fieldChangedCallback;

  // The first of the slotCount entries (at most 46) with the offset; null when none.
  RdmSlotEntry* findSlot(uint16_t slotOffset);
  size_t usedSlots() const { return slotCount < kMaxSlots ? slotCount : kMaxSlots; }

  // The device label up to its first zero byte. Unified-graph walkers call it under the
  // unified manager's lock, so label writes and this read share a leaf lock of their own.
  std::string displayName() const override;
  std::string deviceLabelText() const { return displayName(); }
  // The interface table's addresses in table order.
  std::vector<MacAddress> hardwareAddresses() const override;

  // The leaf lock of every label field (below the unified manager's lock in the order).
  static std::mutex& labelMutex();
};

// The characters up to the first zero byte, at most the array's size.
std::string rdmLabelText(const RdmLabel& label);
