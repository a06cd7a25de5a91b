#include "RdmRecordSensorsHandler.h"

#include "RdmDeviceInfoManager.h"
#include "RdmSensorTable.h"

using namespace rdm;

namespace {
void record(SensorDefinition& sensor) {
  if (sensor.recordedValueSupport & kSensorRecordedValueSupported)
    sensor.recordedValue = sensor.presentValue;
}
}  // namespace

RdmRecordSensorsHandler::RdmRecordSensorsHandler() : RdmHandler(RECORD_SENSORS, 1, 1) {}

void RdmRecordSensorsHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                        RdmDispatchResult& result) {
  if (request.parameterDataLength() != 1) return nack(request, result, NR_FORMAT_ERROR);
  const uint8_t number = request[RDM_OFFSET_PARAMETER_DATA];
  if (number == kAllSensors) {
    for (auto& [n, sensor] : table.getLocalDevice()->sensors) record(sensor);
  } else {
    SensorDefinition* sensor = localSensor(table, number);
    if (sensor == nullptr) return nack(request, result, NR_DATA_OUT_OF_RANGE);
    record(*sensor);
  }
  ackWithoutData(request, result);
}
