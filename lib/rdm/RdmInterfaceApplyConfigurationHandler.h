#pragma once

#include "RdmInterfaceHandler.h"

// INTERFACE_APPLY_CONFIGURATION (SET only): asks the table's apply-configuration hook.
class RdmInterfaceApplyConfigurationHandler final : public RdmInterfaceHandler {
 public:
  RdmInterfaceApplyConfigurationHandler();
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;

  static std::span<uint8_t> buildSetRequest(const RdmUid& destination, uint32_t interfaceId,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
