#pragma once

#include "RdmHandler.h"

// LANGUAGE_CAPABILITIES: two-character language codes.
class RdmLanguageCapabilitiesHandler final : public RdmHandler {
 public:
  RdmLanguageCapabilitiesHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> writeGetRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber);
};
