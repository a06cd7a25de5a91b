#include "RdmDmxPersonalityDescriptionHandler.h"

#include <algorithm>
#include <cstring>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmDmxPersonalityDescriptionHandler::RdmDmxPersonalityDescriptionHandler()
    : RdmHandler(DMX_PERSONALITY_DESCRIPTION, 1, 35) {}

void RdmDmxPersonalityDescriptionHandler::handleGet(const RdmFrame& request,
                                                    RdmDeviceInfoManager& table,
                                                    RdmDispatchResult& result) {
  if (request.parameterDataLength() != 1) return nack(request, result, NR_FORMAT_ERROR);
  RdmDevice& local = *table.getLocalDevice();
  const uint8_t personality = request[RDM_OFFSET_PARAMETER_DATA];
  if (personality == 0 || personality > local.personalityCount)
    return nack(request, result, NR_DATA_OUT_OF_RANGE);
  RdmFrame* reply = beginAck(request, result);
  if (reply == nullptr) return;
  const RdmPersonalityDescription& entry = local.personalityDescriptions[uint8_t(personality - 1)];
  const size_t length = rdmLabelText(entry.description).size();
  reply->bytes[RDM_OFFSET_PARAMETER_DATA] = personality;
  writeRdmUint16(reply->bytes, RDM_OFFSET_PARAMETER_DATA + 1, entry.footprint);
  std::memcpy(&reply->bytes[RDM_OFFSET_PARAMETER_DATA + 3], entry.description.data(), length);
  finishAck(*reply, result, length + 3);
}

void RdmDmxPersonalityDescriptionHandler::handleGetResponse(const RdmFrame& answer,
                                                            RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  if (data.size() <= 2) {
    OVPLOG_WARNING << "DMX_PERSONALITY_DESCRIPTION response too short from "
                   << rdmUidText(device->uid);
    return;
  }
  if (data[0] == 0) {
    OVPLOG_WARNING << "DMX_PERSONALITY_DESCRIPTION response invalid index " << int(data[0])
                   << " from " << rdmUidText(device->uid);
    return;
  }
  RdmPersonalityDescription& entry = device->personalityDescriptions[uint8_t(data[0] - 1)];
  entry.footprint = readRdmUint16(data, 1);
  entry.description.fill('\0');
  std::memcpy(entry.description.data(), data.data() + 3,
              std::min(data.size() - 3, entry.description.size()));
}

std::span<uint8_t> RdmDmxPersonalityDescriptionHandler::writeGetRequest(const RdmUid& destination,
                                                                        uint8_t personality,
                                                                        RdmDeviceInfoManager& table,
                                                                        std::span<uint8_t> buffer,
                                                                        uint8_t transactionNumber) {
  const uint8_t data[] = {personality};
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND,
                      DMX_PERSONALITY_DESCRIPTION, data);
}
