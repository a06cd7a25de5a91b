/*
 * Declares the handler that answers slot description requests for the local device, stores the
 * descriptions of remote ones and writes the GET request, which names a slot by its offset and not
 * by its list index.
 */
#pragma once

#include "RdmHandler.h"

// SLOT_DESCRIPTION: the description of one slot SLOT_INFO has listed.
class RdmSlotDescriptionHandler final : public RdmHandler {
 public:
  RdmSlotDescriptionHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> writeGetRequest(const RdmUid& destination, uint16_t slotOffset,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
