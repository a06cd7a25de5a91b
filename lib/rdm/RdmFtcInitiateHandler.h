/*
 * Declares the handler for FTC_INITIATE; its bounds of 6 to 30 bytes span the short GET query and
 * the longer SET request.
 */
#pragma once

#include "RdmHandler.h"
#include "RdmParameterId.h"

class RdmFtcInitiateHandler final : public RdmHandler {
 public:
  RdmFtcInitiateHandler() : RdmHandler(rdm::FTC_INITIATE, 6, 30) {}
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
