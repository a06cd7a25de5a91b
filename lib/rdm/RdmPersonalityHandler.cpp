#include "RdmPersonalityHandler.h"

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmPersonalityHandler::RdmPersonalityHandler() : RdmHandler(DMX_PERSONALITY, 0, 2) {}

void RdmPersonalityHandler::selectPersonality(RdmDevice& device, uint8_t personality) {
  device.currentPersonality = personality;
  device.dmxFootprint = 0;
  if (personality == 0 || personality > device.personalityCount) return;
  const auto entry = device.personalityDescriptions.find(uint8_t(personality - 1));
  if (entry != device.personalityDescriptions.end()) device.dmxFootprint = entry->second.footprint;
}

void RdmPersonalityHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                      RdmDispatchResult& result) {
  if (request.parameterDataLength() != 0) return nack(request, result, NR_DATA_OUT_OF_RANGE);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  const RdmDevice& local = *table.getLocalDevice();
  reply->bytes[RDM_OFFSET_PARAMETER_DATA] = local.currentPersonality;
  reply->bytes[RDM_OFFSET_PARAMETER_DATA + 1] = local.personalityCount;
  finishAck(*reply, result, 2);
}

void RdmPersonalityHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                      RdmDispatchResult& result) {
  if (request.parameterDataLength() != 1) return nack(request, result, NR_DATA_OUT_OF_RANGE);
  ackWithoutData(request, result);
  selectPersonality(*table.getLocalDevice(), request[RDM_OFFSET_PARAMETER_DATA]);
}

void RdmPersonalityHandler::handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getRemoteDevice(answer.sourceUid());
  if (device == nullptr) {
    OVPLOG_WARNING << "DMX_PERSONALITY response from unknown device "
                   << rdmUidText(answer.sourceUid());
    return;
  }
  const auto data = answer.parameterData();
  if (data.size() < 2) {
    OVPLOG_WARNING << "DMX_PERSONALITY response too short from " << rdmUidText(device->uid);
    return;
  }
  device->personalityCount = data[1];
  const uint8_t personality = data[0];
  const bool described = device->personalityDescriptions.count(uint8_t(personality - 1)) != 0;
  if (personality != 0 && personality <= device->personalityCount && !described) {
    // No description read yet: the footprint DEVICE_INFO gave stays, rather than a 0 that
    // only means "not known".
    device->currentPersonality = personality;
    return;
  }
  selectPersonality(*device, personality);
}

std::span<uint8_t> RdmPersonalityHandler::writeGetRequest(const RdmUid& destination,
                                                          RdmDeviceInfoManager& table,
                                                          std::span<uint8_t> buffer,
                                                          uint8_t transactionNumber) {
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND, DMX_PERSONALITY);
}

std::span<uint8_t> RdmPersonalityHandler::writeSetRequest(const RdmUid& destination,
                                                          uint8_t personality,
                                                          RdmDeviceInfoManager& table,
                                                          std::span<uint8_t> buffer,
                                                          uint8_t transactionNumber) {
  const uint8_t data[] = {personality};
  return writeRequest(destination, table, buffer, transactionNumber, SET_COMMAND, DMX_PERSONALITY,
                      data);
}
