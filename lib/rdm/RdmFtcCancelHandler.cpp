#include "RdmFtcCancelHandler.h"

#include "FtcResponder.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"

using namespace E137_4;

void RdmFtcCancelHandler::handleSet(const RdmFrame& request, RdmDeviceInfoManager& table,
                                    RdmDispatchResult& result) {
  if (request.parameterDataLength() != 1) {
    nack(request, result, rdm::NR_FORMAT_ERROR);
    return;
  }
  FtcResponderState& state = table.getLocalDevice()->ftc;
  expireFtcSession(state, table.monotonicNow());
  const uint8_t requested = request.parameterData()[0];
  uint8_t status = FTC_STATUS_COMPLETED;
  uint32_t detail = 0;
  if (state.session.state == FtcSession::IDLE || requested == FTC_ANY_SESSION ||
      requested == state.session.sessionId) {
    if (state.onFtcCancel) state.onFtcCancel(requested);
    resetFtcSession(state);
  } else {
    status = FTC_STATUS_SESSION_MISMATCH;
    detail = ftcPairDetail(requested, state.session.sessionId);
  }
  writeFtcStatus(beginFtcAck(request, *result.response, FTC_CANCEL_RESPONSE_LENGTH), status,
                 detail);
  result.ready = true;
}
