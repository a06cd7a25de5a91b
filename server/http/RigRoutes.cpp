#include "RigRoutes.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "ApiResponse.h"
#include "BoundedJson.h"
#include "HttpServer.h"
#include "InventoryText.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "RigApiError.h"
#include "RigArchive.h"
#include "RigCloudSync.h"
#include "RigRuntimeErrors.h"
#include "RigRuntimeService.h"
#include "RigService.h"
#include "Sha256.h"

namespace mx::http {

namespace {

using nlohmann::json;

constexpr const char* kRigRequestFailed = "Rig request failed";
constexpr const char* kSyncForbidden = "Sign in to sync this Rig.";

// Parser texts quote the client's bytes, which need not be UTF-8.
json errorBody(const std::string& code, const std::string& message) {
  return {{"code", code}, {"message", validUtf8(message)}};
}

bool signedIn(const OVLogging::LogSession& session) {
  const OVLogging::SessionUser user = session.sessionUser();
  return !user.guest && !user.userId.empty();
}

void requireSessionUser(const OVLogging::LogSession& session) {
  if (!sessionUserPresent(session))
    throw RigApiError("forbidden", std::string(kSessionUserRequiredText), 403);
}

using RigOperation = std::function<json(const core::Request&)>;

void runRigRequest(const OVLogging::LogSession& session, const core::Request& request,
                   const core::Reply& reply, unsigned successStatus, const RigOperation& body) {
  try {
    requireSessionUser(session);
    response::json(reply, successStatus, body(request));
  } catch (const RigApiError& error) {
    response::json(reply, unsigned(error.status()), errorBody(error.code(), error.what()));
  } catch (const json::exception& error) {
    response::json(reply, 400,
                   errorBody("invalid_request", mx::jsonErrorSentence(error, "Request body")));
  } catch (const std::exception& error) {
    OVLOG(4).error(error.what()).message("Rig API request failed");
    response::json(reply, 500, errorBody("rig_request_failed", kRigRequestFailed));
  }
}

void deleteRig(RigService& rigs, const OVLogging::LogSession& session, const core::Request& request,
               const core::Reply& reply) {
  try {
    requireSessionUser(session);
    rigs.deleteRig(std::string(request.param("id")));
    response::json(reply, 200, {{"status", "ok"}});
  } catch (const RigApiError& error) {
    response::json(reply, unsigned(error.status()), errorBody(error.code(), error.what()));
  } catch (const std::exception& error) {
    OVLOG(4).error(error.what()).message("Rig delete request failed");
    response::json(reply, 500, errorBody("rig_request_failed", kRigRequestFailed));
  }
}

void rigArchive(Keldra& store, const OVLogging::LogSession& session, const core::Request& request,
                const core::Reply& reply) {
  const std::string id(request.param("id"));
  if (!signedIn(session) || session.activeRigId() != id)
    return response::json(reply, 403,
                          errorBody("forbidden", "Sign in and open this Rig to back it up."));
  try {
    std::string archive = compressRigArchive(store, id);
    const std::string digest = sha256Hex(archive);
    core::Response answer(200);
    answer.headers.set("Content-Type", kRigArchiveContentType);
    answer.headers.set(kRigArchiveDigestHeader, digest);
    answer.body = std::move(archive);
    reply(std::move(answer));
  } catch (const std::exception& error) {
    OVLOG(4).error(error.what()).metadata("rigId", id).message("Rig archive export failed");
    response::json(
        reply, 500,
        errorBody("rig_export_failed", "The Rig backup could not be prepared. Please try again."));
  }
}

// Store failures escape to the layer's error handler.
void cloudSync(Keldra& store, const OVLogging::LogSession& session, const core::Request& request,
               const core::Reply& reply) {
  if (!signedIn(session)) return response::json(reply, 403, errorBody("forbidden", kSyncForbidden));
  const auto pending =
      loadPendingRigReset(store, std::string(request.param("id")), session.sessionUser().userId);
  json marker = nullptr;
  if (pending)
    marker = {
        {"eventId", pending->eventId}, {"rigName", pending->rigName}, {"createdAt", pending->at}};
  response::json(reply, 200, {{"pendingReset", marker}});
}

void cloudResetAck(Keldra& store, const OVLogging::LogSession& session,
                   const core::Request& request, const core::Reply& reply) {
  try {
    const json body = mx::parseJson(request.body);
    if (signedIn(session) && body.is_object() && body.contains("eventId")) {
      const std::string eventId = body.at("eventId").get<std::string>();
      const bool cleared = clearPendingRigReset(store, std::string(request.param("id")),
                                                session.sessionUser().userId, eventId);
      return response::json(reply, cleared ? 200 : 404, {{"acknowledged", cleared}});
    }
    response::json(reply, 403, errorBody("forbidden", kSyncForbidden));
  } catch (const std::exception& error) {
    OVLOG(4).error(error.what()).message("Rig reset acknowledgement failed");
    response::json(reply, 400,
                   errorBody("invalid_request", "The cloud reset acknowledgement was invalid."));
  }
}

void runRigRuntimeRequest(const core::Reply& reply, const std::function<json()>& call) {
  try {
    response::json(reply, 200, call());
  } catch (const RigRuntimeForbiddenError& error) {
    response::json(reply, 403, errorBody("forbidden", error.what()));
  } catch (const RigRuntimeNotFoundError& error) {
    response::json(reply, 404, errorBody("rig_not_found", error.what()));
  } catch (const RigRuntimeConflictError& error) {
    response::json(reply, 409, errorBody(error.what(), error.what()));
  } catch (const RigRuntimeStartFailedError& error) {
    OVLOG(4).error(error.what()).message("Rig runtime startup request failed");
    response::json(reply, 500, errorBody("runtime_start_failed", error.what()));
  } catch (const std::invalid_argument& error) {
    response::json(reply, 400, errorBody("invalid_request", error.what()));
  } catch (const json::exception& error) {
    response::json(reply, 400,
                   errorBody("invalid_request", mx::jsonErrorSentence(error, "Request body")));
  } catch (const std::exception& error) {
    OVLOG(4).error(error.what()).message("Rig runtime API request failed");
    response::json(reply, 500, errorBody("rig_request_failed", "Rig runtime request failed"));
  }
}

}  // namespace

void registerRigRoutes(core::Router& router, std::shared_ptr<RigService> rigs, Keldra& store,
                       OVLogging::LogSession* sessionRecord) {
  if (!rigs) return;
  OVLogging::LogSession& session =
      sessionRecord != nullptr ? *sessionRecord : OVLogging::LogSession::instance();
  OVLogging::LogSession* s = &session;
  Keldra* db = &store;
  router.add({core::Method::Get}, "/api/rigs",
             [rigs, s](const core::Request& request, core::Reply reply) {
               runRigRequest(*s, request, reply, 200,
                             [&](const core::Request&) { return rigs->listRigs(); });
             });
  router.add({core::Method::Post}, "/api/rigs",
             [rigs, s](const core::Request& request, core::Reply reply) {
               runRigRequest(*s, request, reply, 201, [&](const core::Request& r) {
                 return rigs->createRig(mx::parseJson(r.body));
               });
             });
  router.add({core::Method::Get}, "/api/rigs/{id}",
             [rigs, s](const core::Request& request, core::Reply reply) {
               runRigRequest(*s, request, reply, 200, [&](const core::Request& r) {
                 return rigs->getRig(std::string(r.param("id")));
               });
             });
  router.add({core::Method::Put}, "/api/rigs/{id}",
             [rigs, s](const core::Request& request, core::Reply reply) {
               runRigRequest(*s, request, reply, 200, [&](const core::Request& r) {
                 return rigs->updateRig(std::string(r.param("id")), mx::parseJson(r.body));
               });
             });
  router.add({core::Method::Delete}, "/api/rigs/{id}",
             [rigs, s](const core::Request& request, core::Reply reply) {
               deleteRig(*rigs, *s, request, reply);
             });
  router.add({core::Method::Get}, "/api/rigs/{id}/archive",
             [db, s](const core::Request& request, core::Reply reply) {
               rigArchive(*db, *s, request, reply);
             });
  router.add({core::Method::Get}, "/api/rigs/{id}/cloud-sync",
             [db, s](const core::Request& request, core::Reply reply) {
               cloudSync(*db, *s, request, reply);
             });
  router.add({core::Method::Post}, "/api/rigs/{id}/cloud-reset-ack",
             [db, s](const core::Request& request, core::Reply reply) {
               cloudResetAck(*db, *s, request, reply);
             });
}

void registerRigRuntimeRoutes(core::Router& router, std::shared_ptr<RigRuntimeService> runtime) {
  if (!runtime) return;
  router.add({core::Method::Get}, "/api/rig/runtime",
             [runtime](const core::Request&, core::Reply reply) {
               runRigRuntimeRequest(reply, [&] { return runtime->status(); });
             });
  router.add({core::Method::Post}, "/api/rig/runtime",
             [runtime](const core::Request& request, core::Reply reply) {
               runRigRuntimeRequest(reply, [&] {
                 const json body = mx::parseJson(request.body);
                 return runtime->start(body);
               });
             });
  router.add({core::Method::Delete}, "/api/rig/runtime",
             [runtime](const core::Request&, core::Reply reply) {
               runRigRuntimeRequest(reply, [&] { return runtime->requestStop(); });
             });
  router.add({core::Method::Post}, "/api/rig/discovery",
             [runtime](const core::Request&, core::Reply reply) {
               runRigRuntimeRequest(reply, [&] { return runtime->retryDiscovery(); });
             });
  router.add({core::Method::Get}, "/api/rig/discovery/universes",
             [runtime](const core::Request&, core::Reply reply) {
               runRigRuntimeRequest(reply, [&] { return runtime->discoveryUniverses(); });
             });
}

}  // namespace mx::http
