#include "LlrpTargetRequests.h"

#include "LlrpCapablePids.h"
#include "RdmParameterId.h"

namespace OV::LLRP {

using namespace rdm;

void answerLlrpTargetRequest(const RdmFrame& request, RdmDispatchResult& result,
                             const std::function<void(RdmDispatchResult&)>& responder) {
  if (!findLlrpCapablePid(request.parameterId())) {
    makeRdmNackResponse(*result.response, request, NR_UNKNOWN_PID);
    appendRdmChecksum(*result.response);
    result.ready = true;
    return;
  }
  responder(result);
  if (result.ready && result.status == RDM_DISPATCH_OK)
    keepLlrpSupportedParameters(*result.response);
}

void keepLlrpSupportedParameters(RdmFrame& reply) {
  if (reply.parameterId() != SUPPORTED_PARAMETERS || reply.commandClass() != GET_COMMAND_RESPONSE ||
      reply.responseType() != RESPONSE_TYPE_ACK) {
    return;
  }
  const size_t count = reply.parameterDataLength() / 2;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint16_t pid = readRdmUint16(reply.bytes, RDM_OFFSET_PARAMETER_DATA + 2 * i);
    if (!findLlrpCapablePid(pid)) continue;
    writeRdmUint16(reply.bytes, RDM_OFFSET_PARAMETER_DATA + 2 * kept, pid);
    ++kept;
  }
  reply.bytes[RDM_OFFSET_PARAMETER_DATA_LENGTH] = uint8_t(2 * kept);
  reply.bytes[RDM_OFFSET_MESSAGE_LENGTH] = uint8_t(RDM_HEADER_LENGTH + 2 * kept);
  appendRdmChecksum(reply);
}

}  // namespace OV::LLRP
