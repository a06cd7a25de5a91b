/*
 * Declares the GET-only handler for FTC_TRANSFER_DOWNLOAD, whose requests are declared as exactly
 * 6 bytes.
 */
#pragma once

#include "RdmHandler.h"
#include "RdmParameterId.h"

class RdmFtcTransferDownloadHandler final : public RdmHandler {
 public:
  RdmFtcTransferDownloadHandler() : RdmHandler(rdm::FTC_TRANSFER_DOWNLOAD, 6, 6) {}
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
