#pragma once

#include "RdmInterfaceHandler.h"

// IPV4_CURRENT_ADDRESS: address, prefix length and DHCP status of one interface.
class RdmIpv4CurrentAddressHandler final : public RdmInterfaceHandler {
 public:
  RdmIpv4CurrentAddressHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildGetRequest(const RdmUid& destination, uint32_t interfaceId,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
