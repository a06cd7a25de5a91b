// Client bodies and content types through the binding of every body route of the device,
// network and server tables, the bound device models on into DeviceApiOV over a fake
// controller. A refused body must be a 400 message reply; anything else is the handler's answer
// (the device operations' statuses, a test reply, or the 501 default); nothing may throw.
//
// Input: byte 0 the route (modulo the body routes), byte 1 the content type (bits 0-1: JSON,
// JSON with charset, text/plain, none) and the interface index segment (bits 2-3); the rest the
// body.

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "DeviceApi.h"
#include "FakeDeviceController.h"
#include "FuzzSupport.h"
#include "NetworkApi.h"
#include "ResolvedDeviceFixture.h"
#include "RouteCall.h"
#include "ServerApi.h"
#include "TestDeviceAdapter.h"
#include "UIDevice.h"

namespace {

namespace model = org::openapitools::server::model;
using mx::http::core::Method;

struct BodyRoute {
  Method method;
  const char* path;
};

// "{index}" is filled from the input.
constexpr BodyRoute kBodyRoutes[] = {
    {Method::Post, "/api/device/0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9/artnet-port"},
    {Method::Post, "/api/device/0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9/device-name"},
    {Method::Post, "/api/device/0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9/dmx-personality"},
    {Method::Post, "/api/device/0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9/dmx-start-address"},
    {Method::Post, "/api/device/0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9/ip-config"},
    {Method::Post, "/api/device/0a1b2c3d-4e5f-4061-8293-a4b5c6d7e8f9/tolvex"},
    {Method::Post, "/api/network/groups/g1"},
    {Method::Post, "/api/network/groups"},
    {Method::Post, "/api/network/rediscover"},
    {Method::Post, "/api/network/reorder"},
    {Method::Post, "/api/server/auth/offline-account"},
    {Method::Post, "/api/server/auth/offline-login"},
    {Method::Post, "/api/server/auth/offline-resume"},
    {Method::Put, "/api/server/interfaces/{index}/enabled"},
    {Method::Post, "/api/server/tolvex/firmware-update-batch"},
    {Method::Post, "/api/server/settings"},
    {Method::Post, "/api/server/session/user"},
};
constexpr const char* kContentTypes[] = {"application/json", "application/json; charset=utf-8",
                                         "text/plain", ""};
constexpr const char* kIndexes[] = {"1", "12abc", "abc", "99999999999"};

// Takes what the server handlers are given and answers 200.
class ServerRecorder : public mx::http::ServerApi {
 public:
  void serverInterfacesIndexEnabledPut(const Request&, Reply reply, int,
                                       model::NetworkInterfaceSetEnabledRequest) override {
    reply(mx::http::core::Response{200});
  }
  void serverSettingsPost(const Request&, Reply reply, Settings) override {
    reply(mx::http::core::Response{200});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const BodyRoute& route = kBodyRoutes[data[0] % std::size(kBodyRoutes)];
  const std::string contentType = kContentTypes[data[1] & 0x03];
  const std::string index = kIndexes[(data[1] >> 2) & 0x03];
  const std::string body(mx::fuzz::textOf(data + 2, size - 2));

  mx::test::DeviceWorld world;
  world.addRdmRecord();
  ResolvedDevice device = world.resolve();
  device.uiDevice = std::make_shared<UIDevice>(mx::test::DeviceWorld::kUuidText);
  mx::test::FakeDeviceController controller;
  controller.resolver = [&](const std::string& id) {
    return StringFunctions::parseUuid(id) == mx::test::DeviceWorld::kUuid ? device
                                                                          : ResolvedDevice{};
  };
  mx::core::DeviceApiOV api(controller, nullptr, nullptr, nullptr);

  mx::http::core::Router router;
  mx::http::DeviceApi::initPathRouting(router, std::make_shared<mx::test::DeviceAdapter>(api));
  mx::http::NetworkApi::initPathRouting(router, std::make_shared<mx::http::NetworkApi>());
  mx::http::ServerApi::initPathRouting(router, std::make_shared<ServerRecorder>());

  std::string path = route.path;
  if (const size_t at = path.find("{index}"); at != std::string::npos) path.replace(at, 7, index);
  const auto answer = mx::http::testing::callRoute(router, route.method, path, contentType, body);
  MX_FUZZ_CHECK(answer.matched);

  static const std::set<unsigned> kStatuses = {200, 400, 403, 404, 409, 500, 501};
  MX_FUZZ_CHECK(kStatuses.count(answer.status) == 1);
  if (answer.status == 501) MX_FUZZ_CHECK(answer.body.empty());
  if (answer.status == 400) {
    const auto reply = nlohmann::json::parse(answer.body, nullptr, false);
    MX_FUZZ_CHECK(reply.is_object() && reply.contains("status") && reply.contains("message"));
    MX_FUZZ_CHECK(reply["message"].is_string());
    const nlohmann::json& status = reply["status"];
    if (status.is_number()) {
      // A refused body or index: the message reply, and no device operation ran.
      MX_FUZZ_CHECK(status == 400 && reply.size() == 2);
      MX_FUZZ_CHECK(controller.calls.empty());
    } else {
      MX_FUZZ_CHECK(status == "400");  // a device operation's refusal
    }
  }
  return 0;
}
