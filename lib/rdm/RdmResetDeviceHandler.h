#pragma once

#include "RdmHandler.h"

// RESET_DEVICE (SET only): asks the table's reset approval, passes the kind on unchecked.
class RdmResetDeviceHandler final : public RdmHandler {
 public:
  RdmResetDeviceHandler();
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;

  static std::span<uint8_t> writeSetRequest(const RdmUid& destination, uint8_t resetKind,
                                            RdmDeviceInfoManager& table, std::span<uint8_t> buffer,
                                            uint8_t transactionNumber);
};
