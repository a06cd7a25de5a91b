/*
 * Sends the bytes loaded by FTC_INITIATE to the controller, one packet per GET. NEXT advances
 * through the session's data and keeps a copy of the packet, REPEAT sends that copy again, and the
 * file CRC command leaves the position alone. A reply holds status and detail, the session id at
 * offset 5, the data and a closing CRC.
 */
#include "RdmFtcTransferDownloadHandler.h"

#include <algorithm>

#include "FtcResponder.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"

using namespace E137_4;

void RdmFtcTransferDownloadHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                              RdmDispatchResult& result) {
  if (request.parameterDataLength() != FTC_DOWNLOAD_REQUEST_LENGTH) {
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  FtcResponderState& state = table.getLocalDevice()->ftc;
  const int64_t now = table.monotonicNow();
  expireFtcSession(state, now);
  FtcSession& session = state.session;
  const auto pd = request.parameterData();
  const uint8_t command = pd[1];
  // The file can be missing from the list, so its capabilities are read only behind a null check;
  // packetCrc being true implies that `file` is set.
  const FtcFileEntry* file = findFtcFile(state, session.fileId);
  const bool packetCrc = file != nullptr && (file->capabilities & FTC_CAP_DOWNLOAD_PACKET_CRC);

  uint8_t status = FTC_STATUS_COMPLETED;
  uint32_t detail = 0;
  std::span<const uint8_t> data;
  const bool open = session.state != FtcSession::IDLE && session.direction == 1;
  if (!open) {
    status = FTC_STATUS_BUSY;
  } else if (pd[0] != session.sessionId) {
    status = FTC_STATUS_SESSION_MISMATCH;
    detail = ftcPairDetail(pd[0], session.sessionId);
  } else if (command == FTC_DOWNLOAD_FILE_CRC) {
    if (file != nullptr && (file->capabilities & FTC_CAP_DOWNLOAD_FILE_CRC)) {
      status = FTC_STATUS_FILE_CRC_AVAILABLE;
      detail = ftcCrc16(session.downloadData);
    } else {
      status = FTC_STATUS_CRC_REQUEST_UNSUPPORTED;
    }
  } else if (command == FTC_DOWNLOAD_NEXT) {
    const size_t size = session.downloadData.size();
    // With 500 bytes and a block of 200, packets start at 0, 200 and 400, and the third, of 100
    // bytes, reports TRANSFER_COMPLETE. A further NEXT sends an empty packet with the same status.
    const size_t start = std::min<size_t>(session.transferred, size);
    // A packet never exceeds what one RDM message can carry.
    const size_t block = std::min<size_t>(state.timing.downloadBlockSize, FTC_DOWNLOAD_MAX_DATA);
    const size_t n = std::min(size - start, block);
    session.lastPacket.assign(session.downloadData.begin() + start,
                              session.downloadData.begin() + start + n);
    session.transferred = uint32_t(start + n);
    session.state = FtcSession::DOWNLOAD_SENDING;
    status = session.transferred >= size ? FTC_STATUS_TRANSFER_COMPLETE : FTC_STATUS_COMPLETED;
    session.lastStatus = status;
    session.lastDetail = 0;
    data = session.lastPacket;
  } else if (command == FTC_DOWNLOAD_REPEAT) {
    status = session.lastStatus;
    detail = session.lastDetail;
    data = session.lastPacket;
  } else {
    status = FTC_STATUS_COMMAND_REJECTED;
    detail = command;
  }

  auto out = beginFtcAck(request, *result.response, uint8_t(FTC_DOWNLOAD_OVERHEAD + data.size()));
  writeFtcStatus(out, status, detail);
  out[5] = pd[0];
  std::copy(data.begin(), data.end(), out.begin() + 6);
  uint16_t crc = 0;
  if (open && packetCrc && (command == FTC_DOWNLOAD_NEXT || command == FTC_DOWNLOAD_REPEAT)) {
    crc = ftcCrc16(out.first(6 + data.size()));
    // Inverts the CRC of one packet per set flag, for example 0x1234 to 0xEDCB. The stored packet
    // is untouched, so a REPEAT carries the correct CRC.
    if (command == FTC_DOWNLOAD_NEXT && file->corruptFirstDownloadPacket && !session.crcCorrupted) {
      session.crcCorrupted = true;
      crc = uint16_t(~crc);
    }
  }
  writeRdmUint16(out, 6 + data.size(), crc);
  // Refused commands also count as activity here.
  session.lastActivity = now;
  result.ready = true;
}
