/*
 * Declares the handler for FTC_COMMIT, which overrides both GET and SET and declares exactly 3
 * data bytes as its bounds.
 */
#pragma once

#include "RdmHandler.h"
#include "RdmParameterId.h"

class RdmFtcCommitHandler final : public RdmHandler {
 public:
  RdmFtcCommitHandler() : RdmHandler(rdm::FTC_COMMIT, 3, 3) {}
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
