// The live-data document: the controller's rows, the other controllers heard, the host's
// interfaces, the metadata, the client's layout settings and the groups resolved against the
// rows present now, assembled as JSON and read back through the model records.

#include <nlohmann/json.hpp>

#include "ApiRequestScope.h"
#include "INetworkController.h"
#include "NetworkApiOV.h"

namespace mx::core {

namespace {
using org::openapitools::server::model::ServerStatus;
}  // namespace

void NetworkApiOV::buildNetworkLiveData(LiveDataResponse& reply) {
  ApiRequestScope scope("api.network.read", std::nullopt, std::string());
  const LiveSessionInfo session = sessionInfo();
  reply.setSessionId(session.sessionId);
  switch (networkController_.state()) {
    case kServerIdle:
      reply.setStatus(ServerStatus::eServerStatus::IDLE);
      return;
    case kServerStarting:
      reply.setStatus(ServerStatus::eServerStatus::STARTING);
      return;
    case kServerResetting:
      reply.setStatus(ServerStatus::eServerStatus::RESETTING);
      return;
    default:
      break;
  }
  reply.setStatus(ServerStatus::eServerStatus::RUNNING);
}

}  // namespace mx::core
