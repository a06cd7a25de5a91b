#include "RdmDevice.h"

#include <algorithm>

std::mutex& RdmDevice::labelMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string RdmDevice::displayName() const {
  std::lock_guard lock(labelMutex());
  return rdmLabelText(deviceLabel);
}

std::string rdmLabelText(const RdmLabel& label) {
  auto end = std::find(label.begin(), label.end(), '\0');
  return std::string(label.begin(), end);
}

RdmSlotEntry* RdmDevice::findSlot(uint16_t slotOffset) {
  for (size_t i = 0; i < usedSlots(); ++i) {
    if (slots[i].slotOffset == slotOffset) return &slots[i];
  }
  return nullptr;
}

std::vector<MacAddress> RdmDevice::hardwareAddresses() const {
  std::vector<MacAddress> addresses;
  addresses.reserve(interfaces.size());
  for (const auto& entry : interfaces) {
    addresses.push_back(MacAddress::fromBytes(entry.second.macAddress));
  }
  return addresses;
}
