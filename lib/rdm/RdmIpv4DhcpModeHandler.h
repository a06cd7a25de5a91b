#pragma once

#include "RdmInterfaceHandler.h"

// IPV4_DHCP_MODE: whether one interface uses DHCP.
class RdmIpv4DhcpModeHandler final : public RdmInterfaceHandler {
 public:
  RdmIpv4DhcpModeHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildGetRequest(const RdmUid& destination, uint32_t interfaceId,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);

  static std::span<uint8_t> buildSetRequest(const RdmUid& destination, uint32_t interfaceId,
                                            uint8_t mode, RdmDeviceInfoManager& table,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber);
};
