#include "RdmSensorTable.h"

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

namespace rdm {

SensorDefinition* localSensor(RdmDeviceInfoManager& table, uint8_t number) {
  if (number == kAllSensors) return nullptr;
  return table.getLocalDevice()->sensors.findValue(number);
}

SensorDefinition* remoteSensor(RdmDevice& device, uint8_t number) {
  if (SensorDefinition* sensor = device.sensors.findValue(number)) return sensor;
  if (number == kAllSensors || !device.sensors.add(number, SensorDefinition{})) {
    OVPLOG_WARNING << "Sensor " << int(number) << " of " << rdmUidText(device.uid) << " dropped";
    return nullptr;
  }
  return device.sensors.findValue(number);
}

void resetSensor(SensorDefinition& sensor) {
  if (sensor.recordedValueSupport & kSensorLowestHighestSupported) {
    sensor.lowestValue = sensor.presentValue;
    sensor.highestValue = sensor.presentValue;
  }
  if (sensor.recordedValueSupport & kSensorRecordedValueSupported) {
    sensor.recordedValue = sensor.presentValue;
  }
}

}  // namespace rdm
