// Client bodies and path values through the server and network adapters as the route tables
// bind them: the three account bodies (a cheap password derivation in place of PBKDF2), the
// settings map, the interface {index} text and the group bodies, over a store in a temporary
// folder and the network core's fakes. Every request gets exactly one answer of a known
// status and shape; no account refusal shows a server-side text.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "ApiResponse.h"
#include "FuzzStore.h"
#include "FuzzSupport.h"
#include "Keldra.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkHttpOV.h"
#include "OVLogSession.h"
#include "OfflineSessionLock.h"
#include "Router.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "ServerHttpOV.h"
#include "SettingsRepository.h"
#include "UserAccountRepository.h"

using nlohmann::json;
using namespace mx::http;

namespace {

struct AdapterRig {
  std::filesystem::path root = mx::fuzz::useTemporaryWritableRoot();
  Keldra keldra{mx::fuzz::storeOptions(root)};
  UserAccountRepository accounts{keldra};
  mx::auth::OfflineSessionLock lock;
  server_api_test::FakeNetworkManagers managers;
  server_api_test::FakeLinkManager links{{{"eth0", 2}}};
  OVLogging::LogSession session{"fuzz"};
  std::unique_ptr<mx::api::ServerApiOV> server;
  mx::test::FakeNetworkController networkController;
  mx::test::FakeDiscoveryManagers networkManagers;
  mx::test::FakeSettingsRepository networkSettings;
  mx::test::FakeGroupRepository groups;
  mx::core::NetworkApiOV network{networkController, networkManagers, networkSettings, groups};
  core::Router router;
  AdapterRig() {
    mx::api::ServerApiOV::Collaborators collaborators;
    collaborators.settings = std::make_shared<SettingsRepository>(keldra);
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    collaborators.configTree = [] { return json::object(); };
    collaborators.hashPassword = [](std::string_view password) {
      return mx::auth::StoredPassword{mx::auth::kPasswordAlgorithm,
                                      std::to_string(std::hash<std::string_view>()(password)),
                                      "salt", mx::auth::kPasswordIterations};
    };
    collaborators.verifyPassword = [](std::string_view password,
                                      const mx::auth::StoredPassword& stored) {
      return stored.hash == std::to_string(std::hash<std::string_view>()(password));
    };
    server = std::make_unique<mx::api::ServerApiOV>(collaborators, &session);
    server->setUserAccountRepository(&accounts);
    server->setSessionLock(&lock);
    network.sessionInfo = [] { return mx::core::LiveSessionInfo{"fuzz", "rig-1"}; };
    ServerApi::initPathRouting(router, std::make_shared<ServerHttpOV>(*server));
    NetworkApi::initPathRouting(router, std::make_shared<NetworkHttpOV>(network));
  }
};

struct Route {
  core::Method method;
  const char* path;       // matched as it is
  const char* paramName;  // the path value the input replaces, or nullptr
  bool account;
  std::set<unsigned> statuses;
};

const Route kAdapterRoutes[] = {
    {core::Method::Post, "/api/server/auth/offline-account", nullptr, true, {200, 400, 401, 409}},
    {core::Method::Post,
     "/api/server/auth/offline-login",
     nullptr,
     true,
     {200, 400, 401, 409, 429}},
    {core::Method::Post,
     "/api/server/auth/offline-resume",
     nullptr,
     true,
     {200, 400, 401, 409, 429}},
    {core::Method::Post, "/api/server/settings", nullptr, false, {200, 400}},
    {core::Method::Put, "/api/server/interfaces/0/enabled", "index", false, {200, 400, 404}},
    {core::Method::Post, "/api/network/groups", nullptr, false, {201, 400, 500}},
    {core::Method::Post, "/api/network/groups/g1", "groupId", false, {400, 404}},
    {core::Method::Delete, "/api/network/groups/g1", "groupId", false, {404}},
};
constexpr size_t kAdapterRouteCount = sizeof(kAdapterRoutes) / sizeof(kAdapterRoutes[0]);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mx::fuzz::useTemporaryWritableRoot();
  return 0;
}

// Byte 0 picks the route; for a route with a path value, the text up to the first newline is
// that value and the rest the body, else all the rest is the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static AdapterRig* rig = new AdapterRig();
  const Route& route = kAdapterRoutes[data[0] % kAdapterRouteCount];
  std::string rest(mx::fuzz::textOf(data + 1, size - 1));

  core::Request request;
  request.method = route.method;
  request.path = route.path;
  request.target = request.path;
  request.headers.set("Content-Type", "application/json");
  const core::RouteMatch match = rig->router.match(route.method, request.path);
  MX_FUZZ_CHECK(match.route != nullptr);
  request.params = match.params;
  if (route.paramName != nullptr) {
    const size_t newline = rest.find('\n');
    const std::string value = rest.substr(0, newline);
    rest = newline == std::string::npos ? std::string() : rest.substr(newline + 1);
    for (auto& [name, text] : request.params)
      if (name == route.paramName) text = value;
  }
  request.body = rest;

  int answers = 0;
  std::optional<core::Response> answer;
  match.route->handler(request, core::Reply([&](std::optional<core::Response> response) {
                         ++answers;
                         answer = std::move(response);
                       }));
  MX_FUZZ_CHECK(answers == 1 && answer.has_value());
  MX_FUZZ_CHECK(route.statuses.count(answer->status) == 1);
  const json body = json::parse(answer->body, nullptr, false);
  MX_FUZZ_CHECK(body.is_object());
  if (answer->status >= 400) MX_FUZZ_CHECK(body.contains("message"));
  if (answer->status >= 500) MX_FUZZ_CHECK(body["message"] == std::string(kRetryText));
  // A binder's refusal is {"message", "status"}; the account handlers' own are {"code", ...}.
  if (route.account && answer->status >= 401) MX_FUZZ_CHECK(body.contains("code"));
  rig->lock.release(rig->lock.holder());
  return 0;
}
