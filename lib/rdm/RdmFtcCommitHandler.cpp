#include "RdmFtcCommitHandler.h"

#include "FtcResponder.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"

using namespace E137_4;

namespace {

void handleCommit(const RdmFrame& request, RdmDeviceInfoManager& table, RdmDispatchResult& result,
                  bool set) {
  const auto pd = request.parameterData();
  FtcResponderState& state = table.getLocalDevice()->ftc;
  expireFtcSession(state, table.monotonicNow());
  FtcSession& session = state.session;
  const uint16_t options = readRdmUint16(pd, 1);
  RdmUid uid = table.getLocalDevice()->uid;
  uint8_t status = FTC_STATUS_BUSY;
  uint32_t detail = 0;
  const FtcFileEntry* file = findFtcFile(state, session.fileId);
  if (session.state == FtcSession::IDLE || session.direction != 0) {
    status = FTC_STATUS_BUSY;
  } else if (pd[0] != session.sessionId) {
    status = FTC_STATUS_SESSION_MISMATCH;
    detail = ftcPairDetail(pd[0], session.sessionId);
  } else if ((pd[2] & 0x03) != (session.options & 0x03)) {
    status = FTC_STATUS_BUSY;
  } else if (session.state == FtcSession::UPLOAD_COMPLETE) {
    status = FTC_STATUS_IN_PROGRESS;
    detail = state.timing.validationDelayMs;
  } else if (session.state == FtcSession::UPLOAD_READY) {
    if (file != nullptr && (file->capabilities & FTC_CAP_UPLOAD_FILE_CRC) &&
        session.receivedFileCrc != session.expectedFileCrc) {
      status = FTC_STATUS_FILE_CRC_FAILED;
      detail = ftcPairDetail(session.expectedFileCrc, session.receivedFileCrc);
    } else if (file != nullptr && !file->commitAccept) {
      status = FTC_STATUS_VALIDATION_FAILED;
    } else {
      status = FTC_STATUS_COMPLETED;
    }
    if (set && status == FTC_STATUS_COMPLETED && !(options & FTC_OPTION_CHECK_ONLY) &&
        state.commitUpload) {
      const CommitResult commit = state.commitUpload(session.fileId, session.uploadData, options);
      if (!commit.success) {
        status =
            commit.validationFailed ? FTC_STATUS_VALIDATION_FAILED : FTC_STATUS_UNRESOLVED_ERROR;
      } else {
        detail = commit.detail;
        if (commit.manufacturerId != 0 || commit.deviceId != 0) {
          uid = RdmUid(commit.manufacturerId, commit.deviceId);
        }
      }
    }
  }
  auto out = beginFtcAck(request, *result.response, FTC_COMMIT_RESPONSE_LENGTH);
  writeFtcStatus(out, status, detail);
  writeRdmUint16(out, 5, options);
  writeRdmUint16(out, 7, session.receivedFileCrc);
  writeRdmUid(out, 9, uid);
  result.ready = true;
  // A check-only commit judges the upload; it must not drop it.
  if (set && status == FTC_STATUS_COMPLETED && !(options & FTC_OPTION_CHECK_ONLY)) {
    resetFtcSession(state);
  }
}

}  // namespace

void RdmFtcCommitHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                    RdmDispatchResult& result) {
  if (request.parameterDataLength() != FTC_COMMIT_REQUEST_LENGTH) {
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  handleCommit(request, table, result, false);
}

void RdmFtcCommitHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                    RdmDispatchResult& result) {
  if (request.parameterDataLength() != FTC_COMMIT_REQUEST_LENGTH) {
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  handleCommit(request, table, result, true);
}
