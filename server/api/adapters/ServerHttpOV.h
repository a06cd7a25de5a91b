#pragma once

// The HTTP face of the server core: offline accounts and sign-in, the configuration, network
// interfaces and the settings document. No state of its own; the core locks its own work.

#include <functional>
#include <nlohmann/json_fwd.hpp>

#include "ServerApi.h"

namespace mx::api {
class ServerApiOV;
}

namespace mx::http {

// Runs an account operation and answers its JSON with 200, or its refusal as {"code",
// "message"}: 409 "session_locked", 429 and 401 with the error's own code, 400
// "invalid_request", and 500 "auth_request_failed" "Request failed" for anything else.
void respondAccountRequest(const core::Reply& reply, const std::function<nlohmann::json()>& run);

class ServerHttpOV : public ServerApi {
 public:
  explicit ServerHttpOV(mx::api::ServerApiOV& core) : core_(core) {}

  void serverAuthOfflineAccountPost(
      const Request& request, Reply reply,
      org::openapitools::server::model::OfflineAccountRegistration body) override;
  void serverAuthOfflineLoginPost(
      const Request& request, Reply reply,
      org::openapitools::server::model::OfflineLoginRequest body) override;
  void serverAuthOfflineResumePost(
      const Request& request, Reply reply,
      org::openapitools::server::model::OfflineResumeRequest body) override;
  void serverAuthStateGet(const Request& request, Reply reply) override;
  void serverConfigGet(const Request& request, Reply reply) override;
  void serverInterfacesIndexEnabledPut(
      const Request& request, Reply reply, int index,
      org::openapitools::server::model::NetworkInterfaceSetEnabledRequest body) override;
  void serverSettingsPost(const Request& request, Reply reply, Settings body) override;

 private:
  mx::api::ServerApiOV& core_;
};

}  // namespace mx::http
