// Client bodies through the session-user, telemetry-consent and cloud-reset-ack handlers, as
// the HTTP layer calls them: every body gets exactly one JSON answer of a known status.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "FuzzStore.h"
#include "FuzzSupport.h"
#include "Keldra.h"
#include "OVLogSession.h"
#include "OfflineSessionLock.h"
#include "RigRepository.h"
#include "RigRoutes.h"
#include "RigService.h"
#include "Router.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "SessionRoutes.h"
#include "SettingsRepository.h"
#include "UserAccountRepository.h"
#include "WorkerPool.h"

using nlohmann::json;
using namespace mx::http;

namespace {

struct BodiesRig {
  std::filesystem::path root = mx::fuzz::useTemporaryWritableRoot();
  Keldra keldra{mx::fuzz::storeOptions(root)};
  UserAccountRepository accounts{keldra};
  mx::auth::OfflineSessionLock lock;
  server_api_test::FakeNetworkManagers managers;
  server_api_test::FakeLinkManager links;
  OVLogging::LogSession session{"fuzz"};
  core::WorkerPool workers{1, 4};
  core::Router router;
  std::shared_ptr<mx::api::ServerApiOV> server;
  BodiesRig() {
    mx::api::ServerApiOV::Collaborators collaborators;
    collaborators.settings = std::make_shared<SettingsRepository>(keldra);
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    server = std::make_shared<mx::api::ServerApiOV>(collaborators, &session);
    server->setUserAccountRepository(&accounts);
    server->setSessionLock(&lock);
    server->recordVerifiedAccount("u1", "alice@example.com");
    SessionRoutes routes;
    routes.server = server;
    routes.workers = &workers;
    routes.session = &session;
    registerSessionAliases(router, routes);
    auto rigs = std::make_shared<RigService>(
        std::make_shared<RigRepository>(keldra), [] { return true; }, [] { return std::string(); });
    registerRigRoutes(router, rigs, keldra, &session);
  }
};

constexpr const char* kPaths[] = {"/api/server/session/user", "/api/server/telemetry/consent",
                                  "/api/rigs/r1/cloud-reset-ack"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mx::fuzz::useTemporaryWritableRoot();
  return 0;
}

// Byte 0 picks the route, byte 1 who asks (nobody, a guest, the verified user); the rest is
// the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static BodiesRig* rig = new BodiesRig();
  switch (data[1] % 3) {
    case 0:
      rig->session.clearSessionUser();
      break;
    case 1:
      rig->session.setSessionUser({{}, {}, {}, true});
      break;
    default:
      rig->session.setSessionUser({"u1", "alice@example.com", "Alice", false});
  }
  rig->lock.release(rig->lock.holder());

  core::Request request;
  request.method = core::Method::Post;
  request.methodName = "POST";
  request.path = kPaths[data[0] % 3];
  request.target = request.path;
  request.body = std::string(mx::fuzz::textOf(data + 2, size - 2));
  request.headers.set("Content-Type", "application/json");
  const core::RouteMatch match = rig->router.match(core::Method::Post, request.path);
  MX_FUZZ_CHECK(match.route != nullptr);
  request.params = match.params;

  int answers = 0;
  std::optional<core::Response> answer;
  match.route->handler(request, core::Reply([&](std::optional<core::Response> response) {
                         ++answers;
                         answer = std::move(response);
                       }));
  MX_FUZZ_CHECK(answers == 1 && answer.has_value());
  const unsigned status = answer->status;
  MX_FUZZ_CHECK(status == 200 || status == 400 || status == 403 || status == 404 || status == 409);
  const json body = json::parse(answer->body, nullptr, false);
  MX_FUZZ_CHECK(body.is_object());
  if (status >= 400) MX_FUZZ_CHECK(body.contains("message") || body.contains("acknowledged"));
  return 0;
}
