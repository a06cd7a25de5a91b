#pragma once

// Handlers of PIDs whose own behaviour is built elsewhere (the file-transfer PIDs): for now
// each carries its PID and its declared data-length bounds and answers as the base handler does
// (every request NR_UNSUPPORTED_COMMAND_CLASS, every answer ignored).

#include "RdmHandler.h"
#include "RdmParameterId.h"

#define MX_RDM_BASE_HANDLER(Name, Pid, MinPdl, MaxPdl) \
  class Name final : public RdmHandler {               \
   public:                                             \
    Name() : RdmHandler(rdm::Pid, MinPdl, MaxPdl) {}   \
  };

MX_RDM_BASE_HANDLER(RdmFtcInitiateHandler, FTC_INITIATE, 6, 30)
MX_RDM_BASE_HANDLER(RdmFtcTransferUploadHandler, FTC_TRANSFER_UPLOAD, 1, 231)
MX_RDM_BASE_HANDLER(RdmFtcCommitHandler, FTC_COMMIT, 3, 3)
MX_RDM_BASE_HANDLER(RdmFtcCancelHandler, FTC_CANCEL, 1, 1)
MX_RDM_BASE_HANDLER(RdmFtcFilelistHandler, FTC_FILELIST, 0, 0)
MX_RDM_BASE_HANDLER(RdmFtcTransferDownloadHandler, FTC_TRANSFER_DOWNLOAD, 6, 6)

#undef MX_RDM_BASE_HANDLER
