#include "RdmInterfaceHandler.h"

#include <array>
#include <vector>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

E137_2::Interface* RdmInterfaceHandler::findInterface(RdmDevice& device, uint32_t interfaceId) {
  return device.interfaces.findValue(interfaceId);
}

E137_2::Interface* RdmInterfaceHandler::findOrAddInterface(RdmDevice& device,
                                                           uint32_t interfaceId) {
  if (E137_2::Interface* found = findInterface(device, interfaceId)) return found;
  E137_2::Interface fresh;
  fresh.interfaceId = interfaceId;
  if (!device.interfaces.add(interfaceId, fresh)) {
    OVPLOG_WARNING << "Interface table of " << rdmUidText(device.uid) << " full ("
                   << RdmDevice::kMaxInterfaces << " interfaces): interface " << interfaceId
                   << " dropped";
    return nullptr;
  }
  return findInterface(device, interfaceId);
}

E137_2::Interface* RdmInterfaceHandler::answeredInterface(const RdmFrame& answer,
                                                          RdmDeviceInfoManager& table,
                                                          size_t length, const char* name) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return nullptr;
  const auto data = answer.parameterData();
  if (data.size() != length) {
    OVPLOG_WARNING << "Invalid " << name << " response length: " << data.size();
    return nullptr;
  }
  return findOrAddInterface(*device, readRdmUint32(data, 0));
}

std::string RdmInterfaceHandler::ipv4Text(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

E137_2::Interface* RdmInterfaceHandler::requestedLocalInterface(const RdmFrame& request,
                                                                RdmDeviceInfoManager& table,
                                                                RdmDispatchResult& result,
                                                                size_t pdl) {
  if (request.parameterDataLength() != pdl) {
    nack(request, result, NR_FORMAT_ERROR);
    return nullptr;
  }
  E137_2::Interface* interface = findInterface(
      *table.getLocalDevice(), readRdmUint32(request.bytes, RDM_OFFSET_PARAMETER_DATA));
  if (interface == nullptr) nack(request, result, NR_DATA_OUT_OF_RANGE);
  return interface;
}

RdmFrame* RdmInterfaceHandler::beginInterfaceAck(const RdmFrame& request,
                                                 RdmDispatchResult& result) {
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return nullptr;
  for (size_t i = 0; i < 4; ++i)
    reply->bytes[RDM_OFFSET_PARAMETER_DATA + i] = request[RDM_OFFSET_PARAMETER_DATA + i];
  return reply;
}

void RdmInterfaceHandler::notifyDhcpMode(RdmDeviceInfoManager& table,
                                         const E137_2::Interface& interface) {
  if (const auto& hook = table.dhcpModeHook()) hook(interface.interfaceId, interface);
}

std::span<uint8_t> RdmInterfaceHandler::writeInterfaceRequest(
    const RdmUid& destination, RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
    uint8_t transactionNumber, uint8_t commandClass, uint16_t pid, uint32_t interfaceId,
    std::span<const uint8_t> extra) {
  std::vector<uint8_t> data(4 + extra.size());
  writeRdmUint32(data, 0, interfaceId);
  std::copy(extra.begin(), extra.end(), data.begin() + 4);
  return writeRequest(destination, table, buffer, transactionNumber, commandClass, pid, data);
}
