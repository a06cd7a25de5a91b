#include "RdmDnsHostnameHandler.h"

#include <algorithm>
#include <cstring>

using namespace rdm;

RdmDnsHostnameHandler::RdmDnsHostnameHandler()
    : RdmStructHandler(DNS_HOSTNAME, RDM_ACCESS_GET_SET, 0, 63, &RdmDevice::dnsHostName) {}

RdmDnsHostName RdmDnsHostnameHandler::readValue(std::span<const uint8_t> data) const {
  RdmDnsHostName name{};
  std::memcpy(name.data(), data.data(), std::min(data.size(), name.size()));
  return name;
}

void RdmDnsHostnameHandler::writeValue(const RdmDnsHostName& value, std::span<uint8_t> out) const {
  std::memcpy(out.data(), value.data(), std::min(out.size(), value.size()));
}

void RdmDnsHostnameHandler::handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  device->dnsHostName = readValue(answer.parameterData());
}
