/*
 * Answers with the local device's parameter list and replaces the list in a remote device's record
 * with the one received. The list travels as 16-bit PIDs without a count, so the data length alone
 * tells how many there are.
 */
#include "RdmSupportedParametersHandler.h"

#include <vector>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmSupportedParametersHandler::RdmSupportedParametersHandler()
    : RdmHandler(SUPPORTED_PARAMETERS, 0, 0) {}

void RdmSupportedParametersHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                              RdmDispatchResult& result) {
  // The demo responder shrinks the list from another thread, under the same lock.
  const std::vector<uint16_t> pids =
      table.withLock([&] { return table.getLocalDevice()->supportedParameters; });
  answerWordList(request, result, pids);
}

void RdmSupportedParametersHandler::handleGetResponse(const RdmFrame& answer,
                                                      RdmDeviceInfoManager& table) {
  const auto data = answer.parameterData();
  // Checked before the record is fetched, so a malformed answer leaves the known list untouched.
  // An empty answer is valid and empties the list.
  if (data.size() > 2 * kMaxPids || data.size() % 2 != 0) {
    OVPLOG_ERROR << "Invalid SUPPORTED_PARAMETERS response length: " << data.size();
    return;
  }
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  device->supportedParameters.clear();
  for (size_t i = 0; i + 1 < data.size(); i += 2)
    device->supportedParameters.push_back(readRdmUint16(data, i));
}
