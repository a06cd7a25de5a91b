/*
 * Answers the file list query in pages, keeping the position in the local device's state between
 * requests. A GET fills as many fixed-length records as one reply holds; after the last page the
 * cursor returns to the first file.
 */
#include "RdmFtcFilelistHandler.h"

#include <algorithm>

#include "FtcResponder.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"

using namespace E137_4;

void RdmFtcFilelistHandler::handleGet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                      RdmDispatchResult& result) {
  FtcResponderState& state = table.getLocalDevice()->ftc;
  if (request.parameterDataLength() != 0) {
    state.fileListCursor = 0;
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  const size_t count = ftcFileCount(state);
  // A list that got shorter between pages would otherwise make count - cursor wrap to a huge
  // number.
  if (state.fileListCursor >= count) state.fileListCursor = 0;
  const size_t cursor = size_t(state.fileListCursor);
  const size_t k = std::min(count - cursor, FTC_FILE_RECORDS_PER_PAGE);
  auto pd = beginFtcAck(request, *result.response, uint8_t(k * FTC_FILE_RECORD_LENGTH));
  for (size_t i = 0; i < k; ++i) {
    const FtcFileEntry& file = state.files.empty() ? state.defaultFile : state.files[cursor + i];
    auto record = pd.subspan(i * FTC_FILE_RECORD_LENGTH, FTC_FILE_RECORD_LENGTH);
    record[0] = file.fileId;
    writeRdmUint32(record, 1, file.capabilities);
    std::copy(file.description.begin(), file.description.end(), record.begin() + 5);
    std::copy(file.suffix.begin(), file.suffix.end(), record.begin() + 37);
  }
  // In a reply the port id byte holds the response type. It has to be set here, before handle()
  // appends the checksum over it.
  if (cursor + k < count) {
    result.response->bytes[rdm::RDM_OFFSET_PORT_ID] = rdm::RESPONSE_TYPE_ACK_OVERFLOW;
    state.fileListCursor = cursor + k;
  } else {
    state.fileListCursor = 0;
  }
  result.ready = true;
}
