#include "ServerHttpOV.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ApiResponse.h"
#include "AuthErrors.h"
#include "NetworkNotFoundError.h"
#include "ServerApiOV.h"

namespace mx::http {

namespace {

using nlohmann::json;

void accountError(const core::Reply& reply, unsigned status, const std::string& code,
                  const std::string& message) {
  response::json(reply, status, json{{"code", code}, {"message", message}});
}

// The client's mistakes answer as such: a refused value 400, an unknown interface 404. The
// rest is the server's fault and goes on to the listener's exception handling, which logs it
// and answers the error handler's 500.
void respondServerRequest(const core::Reply& reply, const std::function<json()>& run) {
  json result;
  try {
    result = run();
  } catch (const mx::core::NetworkNotFoundError& error) {
    response::msg(reply, 404, error.what());
    return;
  } catch (const std::invalid_argument& error) {
    response::msg(reply, 400, error.what());
    return;
  }
  response::json(reply, 200, result);
}

}  // namespace

void respondAccountRequest(const core::Reply& reply, const std::function<json()>& run) {
  json result;
  try {
    result = run();
  } catch (const mx::auth::SessionLockedError& error) {
    accountError(reply, 409, "session_locked", error.what());
    return;
  } catch (const mx::auth::OfflineRateLimitedError& error) {
    accountError(reply, 429, error.code(), error.what());
    return;
  } catch (const mx::auth::OfflineAuthError& error) {
    accountError(reply, 401, error.code(), error.what());
    return;
  } catch (const std::invalid_argument& error) {
    accountError(reply, 400, "invalid_request", error.what());
    return;
  } catch (...) {
    accountError(reply, 500, "auth_request_failed", "Request failed");
    return;
  }
  response::json(reply, 200, result);
}

void ServerHttpOV::serverAuthOfflineAccountPost(
    const Request&, Reply reply,
    org::openapitools::server::model::OfflineAccountRegistration body) {
  respondAccountRequest(reply, [&] { return json(core_.serverAuthOfflineAccountPost(body)); });
}

void ServerHttpOV::serverAuthOfflineLoginPost(
    const Request&, Reply reply, org::openapitools::server::model::OfflineLoginRequest body) {
  respondAccountRequest(reply, [&] { return json(core_.serverAuthOfflineLoginPost(body)); });
}

void ServerHttpOV::serverAuthOfflineResumePost(
    const Request&, Reply reply, org::openapitools::server::model::OfflineResumeRequest body) {
  respondAccountRequest(reply, [&] { return json(core_.serverAuthOfflineResumePost(body)); });
}

void ServerHttpOV::serverAuthStateGet(const Request&, Reply reply) {
  respondAccountRequest(reply, [&] { return json(core_.serverAuthStateGet()); });
}

void ServerHttpOV::serverConfigGet(const Request&, Reply reply) {
  respondServerRequest(reply, [&] { return core_.serverConfigGet(); });
}

void ServerHttpOV::serverInterfacesIndexEnabledPut(
    const Request&, Reply reply, int index,
    org::openapitools::server::model::NetworkInterfaceSetEnabledRequest body) {
  respondServerRequest(reply,
                       [&] { return json(core_.serverInterfacesIndexEnabledPut(index, body)); });
}

void ServerHttpOV::serverSettingsPost(const Request&, Reply reply, Settings body) {
  respondServerRequest(reply, [&] { return json(core_.serverSettingsPost(std::move(body))); });
}

}  // namespace mx::http
