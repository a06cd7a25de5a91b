#pragma once

#include "RdmHandler.h"

// DMX_PERSONALITY_DESCRIPTION: footprint and description of one personality.
class RdmDmxPersonalityDescriptionHandler final : public RdmHandler {
 public:
  RdmDmxPersonalityDescriptionHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> writeGetRequest(const RdmUid& destination, uint8_t personality,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
