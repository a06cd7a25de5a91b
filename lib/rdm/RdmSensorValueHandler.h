/*
 * Declares the handler that serves the local device's sensor values, records those of remote
 * devices and builds the GET request that asks for them.
 */
#pragma once

#include "RdmHandler.h"

// SENSOR_VALUE: present, lowest, highest and recorded value of one sensor; a SET resets them.
class RdmSensorValueHandler final : public RdmHandler {
 public:
  // One byte of sensor number and four 16-bit values: 1 + 4 * 2 = 9. Replies have this length and
  // answers must match it.
  static constexpr size_t kDataLength = 9;

  RdmSensorValueHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;
  void handleSetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildGetRequest(const RdmUid& destination, uint8_t sensorNumber,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
