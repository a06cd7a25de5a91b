#pragma once

#include "RdmHandler.h"

// DEVICE_INFO (GET only): the identity and DMX blocks of the record in 19 bytes.
class RdmDeviceInfoHandler final : public RdmHandler {
 public:
  static constexpr size_t kDataLength = 19;

  RdmDeviceInfoHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;
};
