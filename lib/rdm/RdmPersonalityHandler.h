#pragma once

#include "RdmHandler.h"

struct RdmDevice;

// DMX_PERSONALITY: the current personality and the personality count.
class RdmPersonalityHandler final : public RdmHandler {
 public:
  RdmPersonalityHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  // Selects a personality; out of range is accepted and leaves the footprint 0.
  static void selectPersonality(RdmDevice& device, uint8_t personality);

  static std::span<uint8_t> writeGetRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber);
  static std::span<uint8_t> writeSetRequest(const RdmUid& destination, uint8_t personality,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
