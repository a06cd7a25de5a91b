#pragma once

// What an LLRP target lets its local RDM responder answer: the PIDs LLRP serves
// (`llrpCapablePids`); every other PID is answered NR_UNKNOWN_PID. SUPPORTED_PARAMETERS over
// LLRP lists only the PIDs a manager can then use over LLRP.

#include <functional>

#include "RdmDispatchResult.h"
#include "RdmFrame.h"

namespace OV::LLRP {

// `responder` runs the request on the local responder and fills the result.
void answerLlrpTargetRequest(const RdmFrame& request, RdmDispatchResult& result,
                             const std::function<void(RdmDispatchResult&)>& responder);

// Drops from an acknowledged SUPPORTED_PARAMETERS answer the PIDs LLRP does not serve.
void keepLlrpSupportedParameters(RdmFrame& reply);

}  // namespace OV::LLRP
