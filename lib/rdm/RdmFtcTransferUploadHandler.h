/*
 * Declares the handler for FTC_TRANSFER_UPLOAD: SET carries file data, GET asks for the status,
 * hence bounds from 1 to 231 bytes.
 */
#pragma once

#include "RdmHandler.h"
#include "RdmParameterId.h"

class RdmFtcTransferUploadHandler final : public RdmHandler {
 public:
  RdmFtcTransferUploadHandler() : RdmHandler(rdm::FTC_TRANSFER_UPLOAD, 1, 231) {}
  void handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
  void handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                 RdmDispatchResult& result) override;
};
