#pragma once

#include "RdmInterfaceHandler.h"

// IPV4_ZEROCONF_MODE: whether one interface uses zero-configuration addressing.
class RdmIpv4ZeroconfModeHandler final : public RdmInterfaceHandler {
 public:
  RdmIpv4ZeroconfModeHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;
};
