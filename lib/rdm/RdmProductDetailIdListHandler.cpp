#include "RdmProductDetailIdListHandler.h"

#include <array>
#include <span>
#include <vector>

#include "OVLogging.h"
#include "RdmDeviceInfoManager.h"

using namespace rdm;

RdmProductDetailIdListHandler::RdmProductDetailIdListHandler()
    : RdmHandler(PRODUCT_DETAIL_ID_LIST, 0, 0) {}

void RdmProductDetailIdListHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                              RdmDispatchResult& result) {
  // E1.20: a device without product details answers PRODUCT_DETAIL_NOT_DECLARED, not an
  // empty list.
  static constexpr std::array<uint16_t, 1> kNotDeclared = {0x0000};
  const std::vector<uint16_t>& ids = table.getLocalDevice()->productDetailIds;
  answerWordList(request, result,
                 ids.empty() ? std::span<const uint16_t>(kNotDeclared) : std::span(ids));
}

void RdmProductDetailIdListHandler::handleGetResponse(const RdmFrame& answer,
                                                      RdmDeviceInfoManager& table) {
  RdmDevice* device = table.getOrCreateRemoteDevice(answer.sourceUid(), true);
  if (device == nullptr) return;
  const auto data = answer.parameterData();
  const size_t pdl = data.size();
  // Devices that declare nothing often answer an empty list: that is no fault of theirs
  // worth a line at every poll.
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
