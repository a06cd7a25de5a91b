/*
 * Overwrites the local record of a device table from one configured device, in a single hold of
 * the table's lock, so that a reader under the same lock does not meet a half-copied device. Plain
 * fields, labels and personalities are copied over the old ones, while the sensor table is emptied
 * and rebuilt. Text passes through `copyLabel` to fit the record's fixed-size fields.
 */
#include "ApplyRdmDeviceConfig.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "RdmDeviceInfoManager.h"

namespace {

constexpr size_t kMaxDeviceSensors = 32;

// The first N - 1 bytes of `text`, zero-terminated and zero-padded.
template <size_t N>
void copyLabel(std::array<char, N>& field, const std::string& text) {
  // Clearing the whole field first removes the tail of a longer earlier label and supplies the
  // terminator.
  field.fill('\0');
  std::memcpy(field.data(), text.data(), std::min(text.size(), N - 1));
}

}  // namespace

void applyRdmDeviceConfig(RdmDeviceInfoManager& devices, const ResponderConfig::RdmDevice& device,
                          const SensorValueAt& sensorValue) {
  devices.withLock([&] {
    RdmDevice& record = *devices.getLocalDevice();
    record.uid = device.uid;
    record.deviceModelId = device.modelId;
    record.productCategory = device.productCategory;
    record.softwareVersionId = device.softwareVersionId;
    {
      // Taken inside the table's lock; code that needs both must keep this order, or two threads
      // can deadlock.
      std::lock_guard labels(RdmDevice::labelMutex());
      copyLabel(record.manufacturerLabel, device.manufacturerLabel);
      copyLabel(record.deviceLabel, device.deviceLabel);
      copyLabel(record.modelDescription, device.modelDescription);
      copyLabel(record.softwareVersionLabel, device.softwareVersionLabel);
    }
    record.identify = device.identifyState;
    record.productDetailIds = device.productDetailIds;
    record.dmxFootprint = device.dmxFootprint;
    record.dmxStartAddress = device.dmxStartAddress;
    record.personalityCount = device.personalityCount;
    record.currentPersonality = device.currentPersonality;

    // The smaller number bounds the reads: a count of 4 with 2 described personalities writes 2
    // entries and leaves the others as they were.
    const size_t personalities =
        std::min<size_t>(device.personalityCount, device.personalities.size());
    for (size_t index = 0; index < personalities; ++index) {
      RdmPersonalityDescription& entry = record.personalityDescriptions[uint8_t(index)];
      entry.footprint = device.personalities[index].dmxFootprint;
      copyLabel(entry.description, device.personalities[index].label);
    }

    record.sensors.clear();
    for (const ResponderConfig::Sensor& sensor : device.sensors) {
      // The callback runs with the table's lock held, so it must not wait for anything that needs
      // that lock.
      const int16_t start = sensorValue ? sensorValue(sensor, 0) : sensor.presentValue;
      SensorDefinition definition;
      definition.type = sensor.type;
      definition.unit = sensor.unit;
      definition.prefix = sensor.prefix;
      definition.rangeMinimum = sensor.rangeMinimum;
      definition.rangeMaximum = sensor.rangeMaximum;
      definition.normalMinimum = sensor.normalMinimum;
      definition.normalMaximum = sensor.normalMaximum;
      definition.recordedValueSupport = sensor.recordedValueSupport;
      copyLabel(definition.description, sensor.description);
      definition.presentValue = start;
      // A configured lowest of 10 with a start of 5 is stored as 5, so the record begins with
      // lowest <= present <= highest.
      definition.lowestValue = std::min(start, sensor.lowestDetectedValue);
      definition.highestValue = std::max(start, sensor.highestDetectedValue);
      definition.recordedValue = sensor.recordedValue;
      record.sensors.add(sensor.number, definition);
    }
    record.sensorCount = uint8_t(std::min(device.sensors.size(), kMaxDeviceSensors));

    record.ftc.files.clear();
    record.ftc.timing = FtcTiming{};
  });
}
