#pragma once

#include "RdmHandler.h"

// PRODUCT_DETAIL_ID_LIST: the device's 16-bit product detail ids.
class RdmProductDetailIdListHandler final : public RdmHandler {
 public:
  RdmProductDetailIdListHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> writeGetRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber);
};
