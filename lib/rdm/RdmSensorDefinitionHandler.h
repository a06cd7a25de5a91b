#pragma once

#include "RdmHandler.h"

// SENSOR_DEFINITION: type, unit, prefix, limits, recording support and description of one
// sensor.
class RdmSensorDefinitionHandler final : public RdmHandler {
 public:
  RdmSensorDefinitionHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildGetRequest(const RdmUid& destination, uint8_t sensorNumber,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
