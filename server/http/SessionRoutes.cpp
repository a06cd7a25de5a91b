#include "SessionRoutes.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ApiResponse.h"
#include "ArtifactUploader.h"
#include "AuthErrors.h"
#include "BoundedJson.h"
#include "DashboardImageRoutes.h"
#include "InventoryText.h"
#include "OVLogSession.h"
#include "ServerApiOV.h"
#include "SessionUserUpdate.h"
#include "StringFunctions.h"
#include "WorkerPool.h"

namespace mx::http {

namespace {

using nlohmann::json;
namespace model = org::openapitools::server::model;

constexpr const char* kInvalidJsonBody = "Invalid JSON body";
constexpr const char* kUploadFailed = "Failed to upload artifact";

json parseStrict(const std::string& body) { return mx::parseJson(body); }

// A refusal's text; parser texts quote the client's bytes, which need not be UTF-8.
void refuse(const core::Reply& reply, const std::exception& error) {
  if (const auto* jsonError = dynamic_cast<const json::exception*>(&error))
    return response::msg(reply, 400, mx::jsonErrorSentence(*jsonError, "Request body"));
  response::msg(reply, 400, validUtf8(error.what()));
}

void sessionLogs(const std::shared_ptr<mx::api::ServerApiOV>& server, const core::Reply& reply) {
  try {
    const std::filesystem::path path = server->sessionLogsGet();
    response::file(reply, path, path.filename().string());
  } catch (const std::runtime_error& error) {
    response::msg(reply, 404, error.what());
  } catch (const std::exception& error) {
    response::msg(reply, 500, error.what());
  }
}

void sessionUserGet(const std::shared_ptr<mx::api::ServerApiOV>& server, const core::Reply& reply) {
  try {
    response::json(reply, 200, json(server->sessionUserGet()));
  } catch (const std::exception& error) {
    response::msg(reply, 500, error.what());
  }
}

void sessionUserPost(const std::shared_ptr<mx::api::ServerApiOV>& server,
                     const core::Request& request, const core::Reply& reply) {
  if (request.body.empty()) return response::msg(reply, 400, kInvalidJsonBody);
  try {
    const auto update = parseStrict(request.body).get<model::SessionUserUpdate>();
    response::json(reply, 200, json(server->sessionUserPost(update)));
  } catch (const mx::auth::SessionLockedError& error) {
    response::json(reply, 409, {{"code", "session_locked"}, {"message", error.what()}});
  } catch (const mx::auth::OfflineAuthError& error) {
    response::json(reply, 403, {{"code", error.code()}, {"message", error.what()}});
  } catch (const std::exception& error) {
    refuse(reply, error);
  }
}

void telemetryConsent(const std::shared_ptr<mx::api::ServerApiOV>& server,
                      const core::Request& request, const core::Reply& reply) {
  if (request.body.empty()) return response::msg(reply, 400, kInvalidJsonBody);
  try {
    const json body = parseStrict(request.body);
    auto granted = body.is_object() ? body.find("granted") : body.end();
    if (!body.is_object() || granted == body.end() || !granted->is_boolean())
      return response::msg(reply, 400, "Missing boolean field 'granted'");
    response::json(reply, 200, json(server->setTelemetryConsent(granted->get<bool>())));
  } catch (const std::exception& error) {
    refuse(reply, error);
  }
}

void uploadFeedbackArtifact(const SessionRoutes& routes, const core::Request& request,
                            const core::Reply& reply) {
  if (request.body.empty()) return response::msg(reply, 400, "Empty artifact body");
  OVLogging::LogSession& session =
      routes.session != nullptr ? *routes.session : OVLogging::LogSession::instance();
  std::string installId = session.installId();
  std::string sessionId = session.sessionId();
  if (installId.empty() || sessionId.empty())
    return response::msg(reply, 400, "Telemetry session is not initialized");
  const std::optional<std::string> given = request.queryParam("filename");
  const std::string fileName = given && !given->empty() ? *given : "feedback-artifact.bin";
  std::string name = "feedback-" + StringFunctions::generateUuidString() + "-" +
                     sanitizeArtifactFileName(fileName, "artifact.bin");
  auto contentType = request.headers.get("Content-Type");
  std::string type = contentType ? std::string(*contentType) : "application/octet-stream";

  // The transfer blocks, so it runs on a worker and answers from there. A full pool throws,
  // and the layer answers 500.
  routes.workers->submit([upload = routes.upload, installId = std::move(installId),
                          sessionId = std::move(sessionId), name = std::move(name),
                          type = std::move(type), body = request.body,
                          reply](const std::stop_token&) {
    std::optional<std::string> url;
    try {
      if (upload) url = upload(installId, sessionId, name, body, type, "screenshot");
    } catch (const std::exception&) {
      url.reset();
    }
    if (url)
      response::json(reply, 200, {{"filename", name}, {"url", *url}});
    else
      response::msg(reply, 502, kUploadFailed);
  });
}

}  // namespace

void registerSessionAliases(core::Router& router, const SessionRoutes& routes) {
  if (!routes.server) throw std::invalid_argument("The session routes need the server core");
  if (routes.workers == nullptr) throw std::invalid_argument("The session routes need workers");
  auto server = routes.server;
  dashboard_image::registerRoutes(router, routes.imageQuota);
  router.add({core::Method::Get}, "/api/server/session/logs",
             [server](const core::Request&, core::Reply reply) { sessionLogs(server, reply); });
  router.add({core::Method::Get}, "/api/server/session/user",
             [server](const core::Request&, core::Reply reply) { sessionUserGet(server, reply); });
  router.add({core::Method::Post}, "/api/server/session/user",
             [server](const core::Request& request, core::Reply reply) {
               sessionUserPost(server, request, reply);
             });
  router.add({core::Method::Post}, "/api/server/telemetry/consent",
             [server](const core::Request& request, core::Reply reply) {
               telemetryConsent(server, request, reply);
             });
  router.add(
      {core::Method::Post}, "/api/server/telemetry/feedback-artifacts",
      [routes](const core::Request& request, core::Reply reply) {
        uploadFeedbackArtifact(routes, request, reply);
      },
      core::RouteOptions(core::BodyPolicy::whole(kFeedbackArtifactLimit)));
}

}  // namespace mx::http
