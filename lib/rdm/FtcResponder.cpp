#include "FtcResponder.h"

using namespace E137_4;

const FtcFileEntry* findFtcFile(const FtcResponderState& state, uint8_t fileId) {
  if (state.files.empty()) return state.defaultFile.fileId == fileId ? &state.defaultFile : nullptr;
  for (const auto& file : state.files) {
    if (file.fileId == fileId) return &file;
  }
  return nullptr;
}

const FtcFileEntry& firstFtcFile(const FtcResponderState& state) {
  return state.files.empty() ? state.defaultFile : state.files.front();
}

size_t ftcFileCount(const FtcResponderState& state) {
  return state.files.empty() ? 1 : state.files.size();
}

void resetFtcSession(FtcResponderState& state) { state.session = FtcSession{}; }

void expireFtcSession(FtcResponderState& state, int64_t nowNanos) {
  const FtcSession& session = state.session;
  if (session.state != FtcSession::IDLE && session.lastActivity != 0 &&
      nowNanos - session.lastActivity > kFtcSessionExpiryNanos) {
    resetFtcSession(state);
  }
}

std::span<uint8_t> beginFtcAck(const RdmFrame& request, RdmFrame& response, uint8_t pdl) {
  makeRdmResponseHeader(response, request);
  response.bytes[rdm::RDM_OFFSET_MESSAGE_COUNT] = 0;
  response.bytes[rdm::RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(rdm::RDM_HEADER_LENGTH + pdl);
  response.bytes[rdm::RDM_OFFSET_PARAMETER_DATA_LENGTH] = pdl;
  return std::span<uint8_t>(response.bytes).subspan(rdm::RDM_OFFSET_PARAMETER_DATA, pdl);
}

void writeFtcStatus(std::span<uint8_t> pd, uint8_t status, uint32_t detail) {
  pd[0] = status;
  writeRdmUint32(pd, 1, detail);
}

void writeInitiateResponse(const RdmFrame& request, RdmFrame& response,
                           const FtcInitiateAnswer& answer, const FtcTiming& timing) {
  auto pd = beginFtcAck(request, response, FTC_INITIATE_RESPONSE_LENGTH);
  writeFtcStatus(pd, answer.status, answer.detail);
  pd[5] = answer.sessionId;
  pd[6] = answer.fileId;
  writeRdmUint16(pd, 7, FTC_PROTOCOL_VERSION);
  writeRdmUint32(pd, 9, answer.size);
  writeRdmUint32(pd, 13, answer.capabilities);
  writeRdmUint32(pd, 17, answer.transferred);
  pd[21] = answer.blockSize;
  writeRdmUint32(pd, 22, timing.initialDelayMs);
  writeRdmUint16(pd, 26, timing.interPacketDelayMs);
  writeRdmUint32(pd, 28, timing.accumulatedByteCount);
  writeRdmUint16(pd, 32, timing.accumulatedByteDelayMs);
  writeRdmUint16(pd, 34, timing.validationDelayMs);
  writeRdmUint16(pd, 36, timing.maxInterPacketDelayMs);
}

void runFtcCompletionCheck(FtcResponderState& state, uint8_t& status, uint32_t& detail) {
  FtcSession& session = state.session;
  const FtcFileEntry* file = findFtcFile(state, session.fileId);
  detail = 0;
  if (file != nullptr && (file->capabilities & FTC_CAP_UPLOAD_FILE_CRC) &&
      session.receivedFileCrc != session.expectedFileCrc) {
    status = FTC_STATUS_FILE_CRC_FAILED;
    detail = ftcPairDetail(session.expectedFileCrc, session.receivedFileCrc);
    return;
  }
  if (file != nullptr && !file->validationAccept) {
    status = FTC_STATUS_VALIDATION_FAILED;
    return;
  }
  if (state.validateUpload && !state.validateUpload(session.fileId, session.uploadData)) {
    status = FTC_STATUS_VALIDATION_FAILED;
    return;
  }
  session.state = FtcSession::UPLOAD_READY;
  status = FTC_STATUS_TRANSFER_COMPLETE;
}
