#include "RdmLanguageCapabilitiesHandler.h"

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmLanguageCapabilitiesHandler::RdmLanguageCapabilitiesHandler()
    : RdmHandler(LANGUAGE_CAPABILITIES, 0, 0) {}

void RdmLanguageCapabilitiesHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                               RdmDispatchResult& result) {
  answerWordList(request, result, table.getLocalDevice()->languages, true);
}

void RdmLanguageCapabilitiesHandler::handleGetResponse(const RdmFrame& answer,
                                                       RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  const size_t pdl = data.size();
  if (pdl > 230) {
    OVPLOG_ERROR << "Invalid LANGUAGE_CAPABILITIES response length: " << pdl << " (must be <= 230)";
  }
  if (pdl % 2 != 0) {
    OVPLOG_ERROR << "Invalid LANGUAGE_CAPABILITIES response length: " << pdl;
    return;
  }
  device->languages.clear();
  for (size_t i = 0; i + 1 < pdl; i += 2) {
    device->languages.push_back(uint16_t(data[i] | (data[i + 1] << 8)));
    OVPLOG_DEBUG << "Device " << rdmUidText(device->uid) << " language: " << char(data[i])
                 << char(data[i + 1]);
  }
}

std::span<uint8_t> RdmLanguageCapabilitiesHandler::writeGetRequest(const RdmUid& destination,
                                                                   RdmDeviceInfoManager& table,
                                                                   std::span<uint8_t> buffer,
                                                                   uint8_t transactionNumber) {
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND,
                      LANGUAGE_CAPABILITIES);
}
