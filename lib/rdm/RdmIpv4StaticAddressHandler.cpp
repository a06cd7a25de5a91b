#include "RdmIpv4StaticAddressHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmIpv4StaticAddressHandler::RdmIpv4StaticAddressHandler()
    : RdmInterfaceHandler(IPV4_STATIC_ADDRESS, 4, 9) {}

void RdmIpv4StaticAddressHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                            RdmDispatchResult& result) {
  const E137_2::Interface* interface = requestedLocalInterface(request, table, result, 4);
  if (interface == nullptr) return;
  RdmFrame* reply = beginInterfaceAck(request, result);
  if (reply == nullptr) return;
  writeRdmUint32(reply->bytes, RDM_OFFSET_PARAMETER_DATA + 4, interface->ipv4Address);
  reply->bytes[RDM_OFFSET_PARAMETER_DATA + 8] = interface->prefixLength;
  finishAck(*reply, result, 9);
}

void RdmIpv4StaticAddressHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                            RdmDispatchResult& result) {
  E137_2::Interface* interface = requestedLocalInterface(request, table, result, 9);
  if (interface == nullptr) return;
  interface->ipv4Address = readRdmUint32(request.bytes, RDM_OFFSET_PARAMETER_DATA + 4);
  interface->prefixLength = request[RDM_OFFSET_PARAMETER_DATA + 8];
  notifyDhcpMode(table, *interface);
  ackWithoutData(request, result);
}

void RdmIpv4StaticAddressHandler::handleGetResponse(const RdmFrame& answer,
                                                    RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  if (data.size() != 9) {
    OVPLOG_WARNING << "Invalid IPV4_STATIC_ADDRESS response length: " << data.size();
    return;
  }
  const uint32_t id = readRdmUint32(data, 0);
  E137_2::Interface* interface = findOrAddInterface(*device, id);
  if (interface == nullptr) return;
  interface->ipv4Address = readRdmUint32(data, 4);
  interface->prefixLength = data[8];
  OVPLOG_DEBUG << "Device " << rdmUidText(device->uid) << " interface " << id
               << " static IP: " << ipv4Text(interface->ipv4Address) << "/"
               << int(interface->prefixLength);
}

std::span<uint8_t> RdmIpv4StaticAddressHandler::buildSetRequest(
    const RdmUid& destination, uint32_t interfaceId, uint32_t address, uint8_t prefixLength,
    RdmDeviceInfoManager& table, std::span<uint8_t> buffer, uint8_t transactionNumber) {
  const uint8_t extra[] = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                           uint8_t(address), prefixLength};
  return writeInterfaceRequest(destination, table, buffer, transactionNumber, SET_COMMAND,
                               IPV4_STATIC_ADDRESS, interfaceId, extra);
}
