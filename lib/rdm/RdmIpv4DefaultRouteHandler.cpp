#include "RdmIpv4DefaultRouteHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmIpv4DefaultRouteHandler::RdmIpv4DefaultRouteHandler()
    : RdmInterfaceHandler(IPV4_DEFAULT_ROUTE, 0, 8) {}

void RdmIpv4DefaultRouteHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                           RdmDispatchResult& result) {
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  uint32_t id = 0;
  uint32_t route = 0;
  for (const auto& [key, interface] : table.getLocalDevice()->interfaces) {
    if (interface.defaultRoute != 0) {
      id = interface.interfaceId;
      route = interface.defaultRoute;
      break;
    }
  }
  writeRdmUint32(reply->bytes, RDM_OFFSET_PARAMETER_DATA, id);
  writeRdmUint32(reply->bytes, RDM_OFFSET_PARAMETER_DATA + 4, route);
  finishAck(*reply, result, 8);
}

void RdmIpv4DefaultRouteHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                           RdmDispatchResult& result) {
  if (request.parameterDataLength() != 8) return nack(request, result, NR_FORMAT_ERROR);
  RdmDevice& local = *table.getLocalDevice();
  for (auto& [key, interface] : local.interfaces) interface.defaultRoute = 0;
  const uint32_t id = readRdmUint32(request.bytes, RDM_OFFSET_PARAMETER_DATA);
  const uint32_t route = readRdmUint32(request.bytes, RDM_OFFSET_PARAMETER_DATA + 4);
  E137_2::Interface* named = id != 0 ? findInterface(local, id) : nullptr;
  if (route == 0 && id == 0) {
    OVPLOG_INFO << "Cleared IPv4 default route";
  } else if (named != nullptr) {
    named->defaultRoute = route;
    OVPLOG_INFO << "Set IPv4 default route on interface " << id << " to " << std::hex << route;
  } else if (route != 0 && !local.interfaces.empty()) {
    E137_2::Interface& first = local.interfaces.begin()->second;
    first.defaultRoute = route;
    OVPLOG_INFO << "Set IPv4 default route on first interface (" << first.interfaceId << ") to "
                << std::hex << route;
  }
  ackWithoutData(request, result);
}
