#pragma once

#include "RdmHandler.h"

// SUPPORTED_PARAMETERS: the PIDs a device answers beyond the required ones.
class RdmSupportedParametersHandler final : public RdmHandler {
 public:
  // What one answer carries (230 bytes).
  static constexpr size_t kMaxPids = 115;

  RdmSupportedParametersHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;
};
