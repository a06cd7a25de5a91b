#pragma once

#include "RdmInterfaceHandler.h"

// IPV4_STATIC_ADDRESS: the configured address and prefix length of one interface.
class RdmIpv4StaticAddressHandler final : public RdmInterfaceHandler {
 public:
  RdmIpv4StaticAddressHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildSetRequest(const RdmUid& destination, uint32_t interfaceId,
                                            uint32_t address, uint8_t prefixLength,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
