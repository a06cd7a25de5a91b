#include "RdmSensorDefinitionHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"
#include "RdmSensorTable.h"

using namespace rdm;

namespace {
constexpr size_t kFixedLength = 13;
constexpr size_t kDescriptionLength = 32;
}  // namespace

RdmSensorDefinitionHandler::RdmSensorDefinitionHandler()
    : RdmHandler(SENSOR_DEFINITION, 1, kFixedLength + kDescriptionLength) {}

void RdmSensorDefinitionHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                           RdmDispatchResult& result) {
  if (request.parameterDataLength() != 1) return nack(request, result, NR_FORMAT_ERROR);
  const uint8_t number = request[RDM_OFFSET_PARAMETER_DATA];
  const SensorDefinition* sensor = rdm::localSensor(table, number);
  if (sensor == nullptr) return nack(request, result, NR_DATA_OUT_OF_RANGE);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  const auto out = std::span<uint8_t>(reply->bytes).subspan(RDM_OFFSET_PARAMETER_DATA);
  out[0] = number;
  out[1] = sensor->type;
  out[2] = sensor->unit;
  out[3] = sensor->prefix;
  writeRdmUint16(out, 4, uint16_t(sensor->rangeMinimum));
  writeRdmUint16(out, 6, uint16_t(sensor->rangeMaximum));
  writeRdmUint16(out, 8, uint16_t(sensor->normalMinimum));
  writeRdmUint16(out, 10, uint16_t(sensor->normalMaximum));
  out[12] = sensor->recordedValueSupport & 0x03;
  const size_t length =
      std::min(size_t(std::find(sensor->description.begin(), sensor->description.end(), '\0') -
                      sensor->description.begin()),
               kDescriptionLength);
  std::memcpy(out.data() + kFixedLength, sensor->description.data(), length);
  finishAck(*reply, result, kFixedLength + length);
}

void RdmSensorDefinitionHandler::handleGetResponse(const RdmFrame& answer,
                                                   RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData().first(
      std::min(answer.parameterData().size(), kFixedLength + kDescriptionLength));
  if (data.size() < kFixedLength) {
    OVPLOG_WARNING << "SENSOR_DEFINITION response too short from " << rdmUidText(device->uid);
    return;
  }
  if (data[0] == kAllSensors) {
    OVPLOG_WARNING << "SENSOR_DEFINITION response invalid sensor number from "
                   << rdmUidText(device->uid);
    return;
  }
  SensorDefinition* sensor = rdm::remoteSensor(*device, data[0]);
  if (sensor == nullptr) return;
  sensor->type = data[1];
  sensor->unit = data[2];
  sensor->prefix = data[3];
  sensor->rangeMinimum = int16_t(readRdmUint16(data, 4));
  sensor->rangeMaximum = int16_t(readRdmUint16(data, 6));
  sensor->normalMinimum = int16_t(readRdmUint16(data, 8));
  sensor->normalMaximum = int16_t(readRdmUint16(data, 10));
  sensor->recordedValueSupport = data[12] & 0x03;
  sensor->description.fill('\0');
  std::memcpy(sensor->description.data(), data.data() + kFixedLength, data.size() - kFixedLength);
}

std::span<uint8_t> RdmSensorDefinitionHandler::buildGetRequest(const RdmUid& destination,
                                                               uint8_t sensorNumber,
                                                               RdmDeviceInfoManager& table,
                                                               std::span<uint8_t> buffer,
                                                               uint8_t transactionNumber) {
  const uint8_t data[] = {sensorNumber};
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND, SENSOR_DEFINITION,
                      data);
}
