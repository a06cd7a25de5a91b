#include "RdmIpv4CurrentAddressHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmIpv4CurrentAddressHandler::RdmIpv4CurrentAddressHandler()
    : RdmInterfaceHandler(IPV4_CURRENT_ADDRESS, 4, 10) {}

void RdmIpv4CurrentAddressHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                             RdmDispatchResult& result) {
  const E137_2::Interface* interface = requestedLocalInterface(request, table, result, 4);
  if (interface == nullptr) return;
  RdmFrame* reply = beginInterfaceAck(request, result);
  if (reply == nullptr) return;
  writeRdmUint32(reply->bytes, RDM_OFFSET_PARAMETER_DATA + 4, interface->ipv4Address);
  reply->bytes[RDM_OFFSET_PARAMETER_DATA + 8] = interface->prefixLength;
  reply->bytes[RDM_OFFSET_PARAMETER_DATA + 9] = interface->dhcp;
  finishAck(*reply, result, 10);
}

void RdmIpv4CurrentAddressHandler::handleGetResponse(const RdmFrame& answer,
                                                     RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  if (data.size() != 10) {
    OVPLOG_WARNING << "Invalid IPV4_CURRENT_ADDRESS response length: " << data.size();
    return;
  }
  E137_2::Interface* interface = findOrAddInterface(*device, readRdmUint32(data, 0));
  if (interface == nullptr) return;
  interface->ipv4Address = readRdmUint32(data, 4);
  interface->prefixLength = data[8];
  interface->dhcp = data[9];
}

std::span<uint8_t> RdmIpv4CurrentAddressHandler::buildGetRequest(const RdmUid& destination,
                                                                 uint32_t interfaceId,
                                                                 RdmDeviceInfoManager& table,
                                                                 std::span<uint8_t> buffer,
                                                                 uint8_t transactionNumber) {
  return writeInterfaceRequest(destination, table, buffer, transactionNumber, GET_COMMAND,
                               IPV4_CURRENT_ADDRESS, interfaceId);
}
