#pragma once

#include "RdmInterfaceHandler.h"

// INTERFACE_HARDWARE_ADDRESS_TYPE1: the MAC address of one interface.
class RdmInterfaceHardwareAddressHandler final : public RdmInterfaceHandler {
 public:
  RdmInterfaceHardwareAddressHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildGetRequest(const RdmUid& destination, uint32_t interfaceId,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
