#pragma once

#include "RdmHandler.h"

// SLOT_INFO: {offset, type, label id} of each slot; answers set the record's slot entries.
class RdmSlotInfoHandler final : public RdmHandler {
 public:
  RdmSlotInfoHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> buildGetRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber);
};
