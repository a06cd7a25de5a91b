#pragma once

#include "RdmHandler.h"

// DEFAULT_SLOT_VALUE: {slot offset, default value} of the slots SLOT_INFO has listed.
class RdmDefaultSlotValueHandler final : public RdmHandler {
 public:
  // What one answer carries (231 bytes).
  static constexpr size_t kMaxEntries = 77;

  RdmDefaultSlotValueHandler();
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleGetResponse(const RdmFrame& answer, RdmDeviceInfoManager& table) override;

  static std::span<uint8_t> writeGetRequest(const RdmUid& destination, RdmDeviceInfoManager& table,
                                            std::span<uint8_t> buffer, uint8_t transactionNumber);
};
