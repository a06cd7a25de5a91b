#include "RdmIpv4DhcpModeHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmIpv4DhcpModeHandler::RdmIpv4DhcpModeHandler() : RdmInterfaceHandler(IPV4_DHCP_MODE, 4, 5) {}

void RdmIpv4DhcpModeHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                       RdmDispatchResult& result) {
  const E137_2::Interface* interface = requestedLocalInterface(request, table, result, 4);
  if (interface == nullptr) return;
  RdmFrame* reply = beginInterfaceAck(request, result);
  if (reply == nullptr) return;
  reply->bytes[RDM_OFFSET_PARAMETER_DATA + 4] = interface->dhcp;
  finishAck(*reply, result, 5);
}

void RdmIpv4DhcpModeHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                       RdmDispatchResult& result) {
  E137_2::Interface* interface = requestedLocalInterface(request, table, result, 5);
  if (interface == nullptr) return;
  interface->dhcp = request[RDM_OFFSET_PARAMETER_DATA + 4];
  notifyDhcpMode(table, *interface);
  ackWithoutData(request, result);
}

void RdmIpv4DhcpModeHandler::handleGetResponse(const RdmFrame& answer,
                                               RdmDeviceInfoManager& table) {
  if (E137_2::Interface* interface = answeredInterface(answer, table, 5, "IPV4_DHCP_MODE"))
    interface->dhcp = answer[RDM_OFFSET_PARAMETER_DATA + 4];
}

std::span<uint8_t> RdmIpv4DhcpModeHandler::buildGetRequest(const RdmUid& destination,
                                                           uint32_t interfaceId,
                                                           RdmDeviceInfoManager& table,
                                                           std::span<uint8_t> buffer,
                                                           uint8_t transactionNumber) {
  return writeInterfaceRequest(destination, table, buffer, transactionNumber, GET_COMMAND,
                               IPV4_DHCP_MODE, interfaceId);
}

std::span<uint8_t> RdmIpv4DhcpModeHandler::buildSetRequest(const RdmUid& destination,
                                                           uint32_t interfaceId, uint8_t mode,
                                                           RdmDeviceInfoManager& table,
                                                           std::span<uint8_t> buffer,
                                                           uint8_t transactionNumber) {
  const uint8_t extra[] = {mode};
  return writeInterfaceRequest(destination, table, buffer, transactionNumber, SET_COMMAND,
                               IPV4_DHCP_MODE, interfaceId, extra);
}
