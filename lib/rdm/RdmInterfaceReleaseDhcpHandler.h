#pragma once

#include "RdmInterfaceHandler.h"

// INTERFACE_RELEASE_DHCP (SET only): gives up the DHCP lease of one interface.
class RdmInterfaceReleaseDhcpHandler final : public RdmInterfaceHandler {
 public:
  RdmInterfaceReleaseDhcpHandler();
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
