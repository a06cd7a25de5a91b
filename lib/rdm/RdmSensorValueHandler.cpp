/*
 * Answers GET and SET of sensor values from the local device and stores the values remote devices
 * report. Requests pass a length check and then, unless a SET addresses all sensors, a sensor
 * lookup; each has its own NACK reason. beginAck, answerValues and finishAck then build the reply.
 * Incoming answers are read in the same nine-byte layout that answerValues writes, and those for a
 * sensor remoteSensor does not find are dropped.
 */
#include "RdmSensorValueHandler.h"

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"
#include "RdmSensorTable.h"

using namespace rdm;

namespace {

// The answer of one sensor: values the sensor does not support go out as 0.
void answerValues(RdmFrame& reply, uint8_t number, const SensorDefinition* sensor) {
  const auto out = std::span<uint8_t>(reply.bytes).subspan(RDM_OFFSET_PARAMETER_DATA);
  out[0] = number;
  // A null sensor, as after a SET to all sensors, falls back to this default one. Its support bits
  // and present value are 0, so the reply keeps its full length with zeros after the number.
  const SensorDefinition none{};
  const SensorDefinition& s = sensor ? *sensor : none;
  const bool lowHigh = s.recordedValueSupport & kSensorLowestHighestSupported;
  const bool recorded = s.recordedValueSupport & kSensorRecordedValueSupported;
  // The cast keeps the two's complement bits: -5 goes out as 0xFFFB, and handleGetResponse casts
  // it back to -5.
  writeRdmUint16(out, 1, uint16_t(s.presentValue));
  writeRdmUint16(out, 3, lowHigh ? uint16_t(s.lowestValue) : 0);
  writeRdmUint16(out, 5, lowHigh ? uint16_t(s.highestValue) : 0);
  writeRdmUint16(out, 7, recorded ? uint16_t(s.recordedValue) : 0);
}

}  // namespace

RdmSensorValueHandler::RdmSensorValueHandler() : RdmHandler(SENSOR_VALUE, 1, kDataLength) {}

void RdmSensorValueHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                      RdmDispatchResult& result) {
  if (request.parameterDataLength() != 1) return nack(request, result, NR_FORMAT_ERROR);
  const uint8_t number = request[RDM_OFFSET_PARAMETER_DATA];
  const SensorDefinition* sensor = localSensor(table, number);
  if (sensor == nullptr) return nack(request, result, NR_DATA_OUT_OF_RANGE);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  answerValues(*reply, number, sensor);
  finishAck(*reply, result, kDataLength);
}

void RdmSensorValueHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                      RdmDispatchResult& result) {
  if (request.parameterDataLength() != 1) return nack(request, result, NR_FORMAT_ERROR);
  const uint8_t number = request[RDM_OFFSET_PARAMETER_DATA];
  // Stays null for kAllSensors, where no single sensor could supply the values of the reply.
  SensorDefinition* sensor = nullptr;
  if (number == kAllSensors) {
    for (auto& [n, each] : table.getLocalDevice()->sensors) resetSensor(each);
  } else {
    sensor = localSensor(table, number);
    if (sensor == nullptr) return nack(request, result, NR_DATA_OUT_OF_RANGE);
    // The reset comes before the reply, so the answer carries the values resetSensor leaves, and
    // the reset holds even when beginAck gives no reply.
    resetSensor(*sensor);
  }
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  answerValues(*reply, number, sensor);
  finishAck(*reply, result, kDataLength);
}

void RdmSensorValueHandler::handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) {
  const auto data = answer.parameterData();
  // The exact length is what lets the reads below go up to byte 8 without checks of their own.
  if (data.size() != kDataLength) {
    OVPLOG_WARNING << "SENSOR_VALUE response has invalid length from "
                   << rdmUidText(answer.sourceUid());
    return;
  }
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  // An answer for kAllSensors describes no single sensor, so nothing is stored from it.
  if (device == nullptr || data[0] == kAllSensors) return;
  SensorDefinition* sensor = remoteSensor(*device, data[0]);
  if (sensor == nullptr) return;
  sensor->presentValue = int16_t(readRdmUint16(data, 1));
  sensor->lowestValue = int16_t(readRdmUint16(data, 3));
  sensor->highestValue = int16_t(readRdmUint16(data, 5));
  sensor->recordedValue = int16_t(readRdmUint16(data, 7));
}

void RdmSensorValueHandler::handleSetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) {
  handleGetResponse(answer, table);
}

std::span<uint8_t> RdmSensorValueHandler::buildGetRequest(const RdmUid& destination,
                                                          uint8_t sensorNumber,
                                                          RdmDeviceInfoManager& table,
                                                          std::span<uint8_t> buffer,
                                                          uint8_t transactionNumber) {
  const uint8_t data[] = {sensorNumber};
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND, SENSOR_VALUE,
                      data);
}
