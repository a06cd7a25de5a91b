/*
 * Opens file transfer sessions on the local device and answers queries about them. A GET describes
 * a file and the current session without opening one. A SET runs an ordered chain of checks in
 * which the first failure decides the answer, and checkInitiate() makes the last of them. Only its
 * two initialized statuses replace the session. A wrong length gets a NACK, while later refusals
 * go out through writeInitiateResponse() with a status and, where useful, a detail.
 */
#include "RdmFtcInitiateHandler.h"

#include <algorithm>

#include "FtcResponder.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"

using namespace E137_4;

void RdmFtcInitiateHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                      RdmDispatchResult& result) {
  if (request.parameterDataLength() != FTC_INITIATE_QUERY_LENGTH) {
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  FtcResponderState& state = table.getLocalDevice()->ftc;
  // Expiry has to run before the session is read, or a timed-out transfer would still be reported
  // as open.
  expireFtcSession(state, table.monotonicNow());
  const auto pd = request.parameterData();
  const uint8_t fileId = pd[1];
  // The options are a big-endian word at offset 4, so pd[5] is its low byte.
  const bool download = (pd[5] & FTC_OPTION_DOWNLOAD) != 0;
  const FtcSession& session = state.session;
  const bool open = session.state != FtcSession::IDLE;
  const FtcFileEntry& first = firstFtcFile(state);

  FtcInitiateAnswer answer;
  answer.sessionId = session.sessionId;
  answer.blockSize = download ? state.timing.downloadBlockSize : state.timing.uploadBlockSize;
  answer.transferred = open ? session.transferred : 0;
  if (readRdmUint16(pd, 2) != FTC_PROTOCOL_VERSION) {
    answer.status = FTC_STATUS_VERSION_UNSUPPORTED;
    answer.detail = FTC_PROTOCOL_VERSION;
    answer.fileId = first.fileId;
    answer.capabilities = first.capabilities;
  } else if (fileId == 0 && ftcFileCount(state) > 1) {
    // File id 0 is ambiguous with several files, so the answer names none of them and reports no
    // progress.
    answer.fileId = FTC_NO_PARTICULAR_FILE;
    answer.transferred = 0;
  } else if (const FtcFileEntry* file = fileId == 0 ? &first : findFtcFile(state, fileId)) {
    answer.fileId = file->fileId;
    answer.capabilities = file->capabilities;
    // The direction picks the bit to test: a file that is only writable answers COMPLETED to an
    // upload query and DIRECTION_INVALID to a download query.
    const uint32_t bit = download ? FTC_CAP_DOWNLOADABLE : FTC_CAP_WRITABLE;
    answer.status =
        (file->capabilities & bit) ? FTC_STATUS_COMPLETED : FTC_STATUS_DIRECTION_INVALID;
    if (download) answer.size = file->downloadSize;
  } else {
    answer.status = FTC_STATUS_FILE_ID_UNSUPPORTED;
    answer.detail = ftcPairDetail(first.fileId, fileId);
    answer.fileId = first.fileId;
    answer.capabilities = first.capabilities;
  }
  writeInitiateResponse(request, *result.response, answer, state.timing);
  result.ready = true;
}

namespace {

// Steps 7 and 8 of an FTC_INITIATE SET for a resolved file; fills the download bytes.
uint8_t checkInitiate(FtcResponderState& state, const FtcFileEntry& file, bool download,
                      uint32_t size, uint16_t options, std::span<const uint8_t, 16> keyBlock,
                      std::vector<uint8_t>& loaded, uint32_t& detail) {
  if (download) {
    if (!(file.capabilities & FTC_CAP_DOWNLOADABLE)) return FTC_STATUS_DIRECTION_INVALID;
    if (file.capabilities & FTC_CAP_DOWNLOAD_KEY) {
      // The stored key is padded with zeros to 16 bytes and the whole block is compared: a 4-byte
      // key needs zeros in bytes 4 to 15 of the request. A file that demands a key but has none
      // stored refuses every download.
      std::array<uint8_t, 16> expected{};
      std::copy_n(file.downloadKey.begin(), std::min<size_t>(file.downloadKeyLength, 16),
                  expected.begin());
      if (file.downloadKeyLength == 0 ||
          !std::equal(expected.begin(), expected.end(), keyBlock.begin())) {
        return FTC_STATUS_KEY_REQUIRED;
      }
    }
    if (!file.downloadAvailable) return FTC_STATUS_FILE_UNAVAILABLE;
    // Without a callback `loaded` stays empty and the session opens with 0 bytes. After a failed
    // load the buffer is cleared so that partial content is dropped.
    if (state.loadDownload && !state.loadDownload(file.fileId, loaded)) {
      loaded.clear();
      return FTC_STATUS_FILE_UNAVAILABLE;
    }
    return FTC_STATUS_DOWNLOAD_INITIALIZED;
  }
  if (!(file.capabilities & FTC_CAP_WRITABLE)) return FTC_STATUS_DIRECTION_INVALID;
  if (file.writeProtected) return FTC_STATUS_WRITE_PROTECTED;
  if (!file.uploadCompatible) return FTC_STATUS_FILE_INCOMPATIBLE;
  if (size == 0) {
    // The detail gives the smallest size that passes this check.
    detail = 1;
    return FTC_STATUS_SIZE_REJECTED;
  }
  // One datagram must not make the device reserve gigabytes.
  if (size > state.maxUploadSize) {
    detail = state.maxUploadSize;
    return FTC_STATUS_SIZE_REJECTED;
  }
  // The callback is asked last, so it sees only requests that passed the checks above. With none
  // installed, the upload is accepted.
  if (state.uploadPermission && !state.uploadPermission(file.fileId, size, options, keyBlock)) {
    return FTC_STATUS_FILE_INCOMPATIBLE;
  }
  return FTC_STATUS_UPLOAD_INITIALIZED;
}

}  // namespace

void RdmFtcInitiateHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                      RdmDispatchResult& result) {
  if (request.parameterDataLength() != FTC_INITIATE_REQUEST_LENGTH) {
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  FtcResponderState& state = table.getLocalDevice()->ftc;
  const int64_t now = table.monotonicNow();
  expireFtcSession(state, now);
  const auto pd = request.parameterData();
  const uint8_t sessionId = pd[0];
  const uint8_t fileId = pd[1];
  const uint16_t options = readRdmUint16(pd, 4);
  const bool download = (options & FTC_OPTION_DOWNLOAD) != 0;
  const uint32_t size = readRdmUint32(pd, 6);
  // The fixed-size span needs bytes 10 to 25 to exist, which the length check above ensures. The
  // file CRC follows at 26 and the packet CRC at 28.
  const std::span<const uint8_t, 16> keyBlock(pd.data() + 10, 16);
  const FtcFileEntry& first = firstFtcFile(state);
  // File id 0 names the only file; it gets every check a named file gets.
  const FtcFileEntry* file = nullptr;
  if (fileId == 0) {
    if (ftcFileCount(state) == 1) file = &first;
  } else {
    file = findFtcFile(state, fileId);
  }

  FtcInitiateAnswer answer;
  answer.sessionId = sessionId;
  answer.fileId = file != nullptr ? file->fileId : first.fileId;
  answer.capabilities = file != nullptr ? file->capabilities : first.capabilities;
  answer.size = file != nullptr && download ? file->downloadSize : size;
  answer.blockSize = download ? state.timing.downloadBlockSize : state.timing.uploadBlockSize;

  std::vector<uint8_t> loaded;
  // Neither value may become the id of a session, so both are refused before anything else is
  // looked at.
  if (sessionId == 0 || sessionId == FTC_ANY_SESSION) {
    answer.status = FTC_STATUS_SESSION_MISMATCH;
    answer.detail = ftcPairDetail(sessionId, state.session.sessionId);
  } else if (readRdmUint16(pd, 2) != FTC_PROTOCOL_VERSION) {
    answer.status = FTC_STATUS_VERSION_UNSUPPORTED;
    answer.detail = FTC_PROTOCOL_VERSION;
  } else if (fileId == 0 && file == nullptr) {
    answer.fileId = FTC_NO_PARTICULAR_FILE;
    answer.size = 0;
    answer.capabilities = 0;
  } else if (file == nullptr) {
    answer.status = FTC_STATUS_FILE_ID_UNSUPPORTED;
    answer.detail = ftcPairDetail(first.fileId, fileId);
  } else if ((file->capabilities & FTC_CAP_REQUEST_CRC) &&
             readRdmUint16(pd, 28) != ftcCrc16(pd.first(28))) {
    // The CRC covers bytes 0 to 27 and sits behind them at 28. For files without
    // FTC_CAP_REQUEST_CRC the field is not checked.
    answer.status = FTC_STATUS_PACKET_CRC_FAILED;
    answer.detail = ftcPairDetail(readRdmUint16(pd, 28), ftcCrc16(pd.first(28)));
  } else {
    answer.status =
        checkInitiate(state, *file, download, size, options, keyBlock, loaded, answer.detail);
  }

  if (answer.status == FTC_STATUS_UPLOAD_INITIALIZED ||
      answer.status == FTC_STATUS_DOWNLOAD_INITIALIZED) {
    // The reset has to come before the fields are filled. A refused request never gets here, so a
    // transfer already running survives it.
    resetFtcSession(state);
    FtcSession& session = state.session;
    session.state = download ? FtcSession::DOWNLOAD_OPENED : FtcSession::UPLOAD_OPENED;
    session.sessionId = sessionId;
    session.fileId = file->fileId;
    session.direction = download ? 1 : 0;
    session.options = options;
    // A download counts the bytes really loaded, not the entry's downloadSize, because the
    // transfer handler measures its progress against that data.
    session.fileSize = download ? uint32_t(loaded.size()) : size;
    session.expectedFileCrc = readRdmUint16(pd, 26);
    session.lastActivity = now;
    if (download) {
      // The size must be read before the move takes the bytes out of `loaded`.
      answer.size = uint32_t(loaded.size());
      session.downloadData = std::move(loaded);
    }
  }
  writeInitiateResponse(request, *result.response, answer, state.timing);
  result.ready = true;
}
