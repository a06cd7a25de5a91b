#pragma once

#include "RdmInterfaceHandler.h"

// INTERFACE_LABEL: the 32 label bytes of one interface.
class RdmInterfaceLabelHandler final : public RdmInterfaceHandler {
 public:
  RdmInterfaceLabelHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildGetRequest(const RdmUid& destination, uint32_t interfaceId,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
