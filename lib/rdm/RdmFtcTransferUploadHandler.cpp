/*
 * Receives an upload packet by packet and reports its progress. A SET appends data only if
 * session, offset, CRC and size all fit, and the last packet triggers the file CRC and the
 * completion check. A GET returns the status stored by the previous request, or runs the
 * completion check again while the upload is complete but not yet settled. Both expire an old
 * session first and answer BUSY if no upload is open.
 */
#include "RdmFtcTransferUploadHandler.h"

#include "FtcResponder.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"

using namespace E137_4;

namespace {

// Relies on the order of the enum: the states of an upload must stay between UPLOAD_OPENED and
// UPLOAD_READY.
bool isUploadSession(const FtcSession& session) {
  return session.direction == 0 && session.state >= FtcSession::UPLOAD_OPENED &&
         session.state <= FtcSession::UPLOAD_READY;
}

// Shared by GET and SET, so both answers have the same layout, with the transferred count at
// offset 5 behind status and detail.
void writeUploadAnswer(const RdmFrame& request, RdmDispatchResult& result, uint8_t status,
                       uint32_t detail, uint32_t transferred) {
  auto pd = beginFtcAck(request, *result.response, FTC_UPLOAD_RESPONSE_LENGTH);
  writeFtcStatus(pd, status, detail);
  writeRdmUint32(pd, 5, transferred);
  result.ready = true;
}

}  // namespace

void RdmFtcTransferUploadHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                            RdmDispatchResult& result) {
  const auto pd = request.parameterData();
  if (pd.size() < FTC_UPLOAD_OVERHEAD || pd.size() > FTC_UPLOAD_OVERHEAD + FTC_UPLOAD_MAX_DATA) {
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  FtcResponderState& state = table.getLocalDevice()->ftc;
  const int64_t now = table.monotonicNow();
  expireFtcSession(state, now);
  FtcSession& session = state.session;
  // A packet is the session id, a 4-byte offset, n data bytes and a 2-byte CRC. With 100 data
  // bytes the CRC covers bytes 0 to 104 and is read at 105.
  const size_t n = pd.size() - FTC_UPLOAD_OVERHEAD;
  const uint16_t computed = ftcCrc16(pd.first(n + 5));
  const uint16_t received = readRdmUint16(pd, n + 5);
  const uint32_t offset = readRdmUint32(pd, 1);

  if (session.state == FtcSession::IDLE || !isUploadSession(session)) {
    writeUploadAnswer(request, result, FTC_STATUS_BUSY, 0, session.transferred);
    return;
  }
  uint8_t status = FTC_STATUS_COMPLETED;
  uint32_t detail = 0;
  const FtcFileEntry* file = findFtcFile(state, session.fileId);
  if (pd[0] != session.sessionId) {
    status = FTC_STATUS_SESSION_MISMATCH;
    detail = ftcPairDetail(pd[0], session.sessionId);
  } else if (offset != session.transferred) {
    // Data must arrive without gaps or overlap. If 200 bytes are stored and a packet says 100,
    // nothing is appended and the detail tells the sender to go on at 200.
    status = FTC_STATUS_OFFSET_REJECTED;
    detail = session.transferred;
  } else if (file != nullptr && (file->capabilities & FTC_CAP_REQUEST_CRC) &&
             received != computed) {
    status = FTC_STATUS_PACKET_CRC_FAILED;
    detail = ftcPairDetail(received, computed);
  } else if (uint64_t(offset) + n > session.fileSize) {
    // The sum is formed in 64 bits because offset 0xFFFFFF00 plus 0x100 would wrap to 0 in 32 bits
    // and pass.
    status = FTC_STATUS_SIZE_REJECTED;
    detail = session.fileSize;
  } else {
    session.uploadData.insert(session.uploadData.end(), pd.begin() + 5, pd.begin() + 5 + n);
    // Taking the count from the buffer keeps it equal to the next offset that will be accepted.
    session.transferred = uint32_t(session.uploadData.size());
    session.state = FtcSession::UPLOAD_RECEIVING;
    if (session.transferred >= session.fileSize) {
      session.state = FtcSession::UPLOAD_COMPLETE;
      // The CRC must be stored before the completion check runs on the session.
      session.receivedFileCrc = ftcCrc16(session.uploadData);
      runFtcCompletionCheck(state, status, detail);
    }
  }
  // Kept for a later GET, which reports this outcome.
  session.lastStatus = status;
  session.lastDetail = detail;
  session.lastActivity = now;
  writeUploadAnswer(request, result, status, detail, session.transferred);
}

void RdmFtcTransferUploadHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                            RdmDispatchResult& result) {
  const auto pd = request.parameterData();
  if (pd.size() != 1) {
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  FtcResponderState& state = table.getLocalDevice()->ftc;
  const int64_t now = table.monotonicNow();
  expireFtcSession(state, now);
  FtcSession& session = state.session;
  // Unlike SET, this accepts an upload session in any state but IDLE, so the status can still be
  // read when no more data is taken.
  if (session.state == FtcSession::IDLE || session.direction != 0) {
    writeUploadAnswer(request, result, FTC_STATUS_BUSY, 0, session.transferred);
    return;
  }
  if (pd[0] != session.sessionId) {
    writeUploadAnswer(request, result, FTC_STATUS_SESSION_MISMATCH,
                      ftcPairDetail(pd[0], session.sessionId), session.transferred);
    return;
  }
  uint8_t status = session.lastStatus;
  uint32_t detail = session.lastDetail;
  if (session.state == FtcSession::UPLOAD_COMPLETE) {
    // Zero stands for not yet computed. A file whose CRC really is 0 is merely computed again with
    // the same result.
    if (session.receivedFileCrc == 0) session.receivedFileCrc = ftcCrc16(session.uploadData);
    runFtcCompletionCheck(state, status, detail);
  }
  session.lastStatus = status;
  session.lastDetail = detail;
  session.lastActivity = now;
  writeUploadAnswer(request, result, status, detail, session.transferred);
}
