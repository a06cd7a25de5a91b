#pragma once

#include "RdmHandler.h"
#include "RdmParameterId.h"

class RdmFtcCancelHandler final : public RdmHandler {
 public:
  RdmFtcCancelHandler() : RdmHandler(rdm::FTC_CANCEL, 1, 1) {}
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
