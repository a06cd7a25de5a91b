#include "RdmProductDetailIdListHandler.h"

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmProductDetailIdListHandler::RdmProductDetailIdListHandler()
    : RdmHandler(PRODUCT_DETAIL_ID_LIST, 0, 0) {}

void RdmProductDetailIdListHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                              RdmDispatchResult& result) {
  answerWordList(request, result, table.getLocalDevice()->productDetailIds);
}

void RdmProductDetailIdListHandler::handleGetResponse(const RdmFrame& answer,
                                                      RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  const size_t pdl = data.size();
  if (pdl < 2 || pdl > 230) {
    OVPLOG_ERROR << "Invalid PRODUCT_DETAIL_ID_LIST response length: " << pdl
                 << " (must be between 2 and 230)";
  }
  if (pdl % 2 != 0) {
    OVPLOG_ERROR << "Invalid PRODUCT_DETAIL_ID_LIST response length: " << pdl;
    return;
  }
  device->productDetailIds.clear();
  for (size_t i = 0; i + 1 < pdl; i += 2)
    device->productDetailIds.push_back(readRdmUint16(data, i));
}

std::span<uint8_t> RdmProductDetailIdListHandler::writeGetRequest(const RdmUid& destination,
                                                                  RdmDeviceInfoManager& table,
                                                                  std::span<uint8_t> buffer,
                                                                  uint8_t transactionNumber) {
  return writeRequest(destination, table, buffer, transactionNumber, GET_COMMAND,
                      PRODUCT_DETAIL_ID_LIST);
}
