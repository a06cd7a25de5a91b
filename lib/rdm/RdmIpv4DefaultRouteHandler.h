#pragma once

#include "RdmInterfaceHandler.h"

// IPV4_DEFAULT_ROUTE: the one interface that carries the default route, and the route.
class RdmIpv4DefaultRouteHandler final : public RdmInterfaceHandler {
 public:
  RdmIpv4DefaultRouteHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
