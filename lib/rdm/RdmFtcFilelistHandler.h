/*
 * Declares the GET-only handler for FTC_FILELIST; a SET falls through to the base class NACK.
 */
#pragma once

#include "RdmHandler.h"
#include "RdmParameterId.h"

class RdmFtcFilelistHandler final : public RdmHandler {
 public:
  RdmFtcFilelistHandler() : RdmHandler(rdm::FTC_FILELIST, 0, 0) {}
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
