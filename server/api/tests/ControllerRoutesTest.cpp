#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DeviceApi.h"
#include "NetworkApi.h"
#include "RouteCall.h"
#include "ServerApi.h"

namespace mx::http {
namespace {

namespace model = org::openapitools::server::model;
using core::Method;
using testing::callRoute;

struct Row {
  Method method;
  std::string path;
  std::string name;
};

template <class Api>
std::vector<Row> rowsOf() {
  std::vector<Row> rows;
  for (const auto& row : Api::routeTable())
    rows.push_back({row.method, std::string(row.path), std::string(row.name)});
  return rows;
}

const std::vector<Row> kExpected = {
    {Method::Get, "/api/device/{deviceId}/activity-logs",
     "DeviceApi::deviceDeviceIdActivityLogsGet"},
    {Method::Post, "/api/device/{deviceId}/artnet-port", "DeviceApi::deviceDeviceIdArtnetPortPost"},
    {Method::Get, "/api/device/{deviceId}/cues", "DeviceApi::deviceDeviceIdCuesGet"},
    {Method::Get, "/api/device/{deviceId}/details", "DeviceApi::deviceDeviceIdDetailsGet"},
    {Method::Post, "/api/device/{deviceId}/device-name", "DeviceApi::deviceDeviceIdDeviceNamePost"},
    {Method::Post, "/api/device/{deviceId}/dmx-personality",
     "DeviceApi::deviceDeviceIdDmxPersonalityPost"},
    {Method::Post, "/api/device/{deviceId}/dmx-start-address",
     "DeviceApi::deviceDeviceIdDmxStartAddressPost"},
    {Method::Post, "/api/device/{deviceId}/factoryReset",
     "DeviceApi::deviceDeviceIdFactoryResetPost"},
    {Method::Post, "/api/device/{deviceId}/firmware-update",
     "DeviceApi::deviceDeviceIdFirmwareUpdatePost"},
    {Method::Get, "/api/device/{deviceId}", "DeviceApi::deviceDeviceIdGet"},
    {Method::Post, "/api/device/{deviceId}/identify/{status}",
     "DeviceApi::deviceDeviceIdIdentifyStatusPost"},
    {Method::Post, "/api/device/{deviceId}/ip-config", "DeviceApi::deviceDeviceIdIpConfigPost"},
    {Method::Post, "/api/device/{deviceId}/tolvex", "DeviceApi::deviceDeviceIdTolvexPost"},
    {Method::Post, "/api/device/{deviceId}/reboot", "DeviceApi::deviceDeviceIdRebootPost"},
    {Method::Delete, "/api/network/groups/{groupId}", "NetworkApi::networkGroupsGroupIdDelete"},
    {Method::Post, "/api/network/groups/{groupId}", "NetworkApi::networkGroupsGroupIdPost"},
    {Method::Post, "/api/network/groups", "NetworkApi::networkGroupsPost"},
    {Method::Get, "/api/network/live", "NetworkApi::networkLiveGet"},
    {Method::Get, "/api/network/tolvex-enums", "NetworkApi::networkTolvexEnumsGet"},
    {Method::Post, "/api/network/rediscover", "NetworkApi::networkRediscoverPost"},
    {Method::Post, "/api/network/reorder", "NetworkApi::networkReorderDevices"},
    {Method::Post, "/api/network/stop-discovery", "NetworkApi::networkStopDiscoveryPost"},
    {Method::Post, "/api/server/auth/offline-account", "ServerApi::serverAuthOfflineAccountPost"},
    {Method::Post, "/api/server/auth/offline-login", "ServerApi::serverAuthOfflineLoginPost"},
    {Method::Post, "/api/server/auth/offline-resume", "ServerApi::serverAuthOfflineResumePost"},
    {Method::Get, "/api/server/auth/state", "ServerApi::serverAuthStateGet"},
    {Method::Get, "/api/server/config", "ServerApi::serverConfigGet"},
    {Method::Put, "/api/server/interfaces/{index}/enabled",
     "ServerApi::serverInterfacesIndexEnabledPut"},
    {Method::Post, "/api/server/tolvex/firmware-update-batch",
     "ServerApi::serverTolvexFirmwareUpdateBatchPost"},
    {Method::Post, "/api/server/settings", "ServerApi::serverSettingsPost"},
    {Method::Get, "/api/server/session/logs", "ServerApi::sessionLogsGet"},
    {Method::Get, "/api/server/session/user", "ServerApi::sessionUserGet"},
    {Method::Post, "/api/server/session/user", "ServerApi::sessionUserPost"},
};

core::Router allDefaults() {
  core::Router router;
  DeviceApi::initPathRouting(router, std::make_shared<DeviceApi>());
  NetworkApi::initPathRouting(router, std::make_shared<NetworkApi>());
  ServerApi::initPathRouting(router, std::make_shared<ServerApi>());
  return router;
}

// A path of the template with every placeholder filled.
std::string filled(const std::string& pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '{') {
      out.push_back(pattern[i]);
      continue;
    }
    std::size_t end = pattern.find('}', i);
    out += pattern.compare(i, end - i + 1, "{index}") == 0 ? "1" : "x1";
    i = end;
  }
  return out;
}

TEST(ControllerRoutes, TablesAndRouterHoldTheRowsInOrder) {
  std::vector<Row> all = rowsOf<DeviceApi>();
  for (auto& r : rowsOf<NetworkApi>()) all.push_back(r);
  for (auto& r : rowsOf<ServerApi>()) all.push_back(r);
  ASSERT_EQ(all.size(), kExpected.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].method, kExpected[i].method) << i;
    EXPECT_EQ(all[i].path, kExpected[i].path) << i;
    EXPECT_EQ(all[i].name, kExpected[i].name) << i;
  }
  core::Router router = allDefaults();
  ASSERT_EQ(router.size(), kExpected.size());
  for (std::size_t i = 0; i < kExpected.size(); ++i) {
    EXPECT_EQ(router.route(i).pattern, kExpected[i].path) << i;
    EXPECT_EQ(router.route(i).methods, std::vector<Method>{kExpected[i].method}) << i;
  }
}

TEST(ControllerRoutes, EveryDefaultAnswers501WithAnEmptyBody) {
  core::Router router = allDefaults();
  for (const Row& row : kExpected) {
    // The interface route refuses a body without "enabled" before any handler runs.
    std::string body = row.method == Method::Put ? R"({"enabled":true})" : "";
    auto answer = callRoute(router, row.method, filled(row.path), "application/json", body);
    ASSERT_TRUE(answer.matched) << row.path;
    EXPECT_EQ(answer.status, 501u) << row.path;
    EXPECT_EQ(answer.body, "") << row.path;
    EXPECT_EQ(answer.contentType, "") << row.path;
  }
}

// Records what each overridden handler was given.
struct Recorder : DeviceApi, NetworkApi, ServerApi {
  std::string called;
  std::vector<std::string> texts;
  std::optional<model::UpdateDeviceNameRequest> name;
  std::optional<model::SessionUserUpdate> user;
  std::optional<model::NetworkInterfaceSetEnabledRequest> enabled;
  std::optional<int> index;
  std::optional<Settings> settings;

  void answer(const core::Reply& reply, std::string handler) {
    called = std::move(handler);
    reply(core::Response{204});
  }
  void deviceDeviceIdDeviceNamePost(const DeviceApi::Request&, DeviceApi::Reply reply,
                                    std::string deviceId,
                                    model::UpdateDeviceNameRequest body) override {
    texts = {deviceId};
    name = body;
    answer(reply, "deviceName");
  }
  void deviceDeviceIdIdentifyStatusPost(const DeviceApi::Request&, DeviceApi::Reply reply,
                                        std::string deviceId, std::string status) override {
    texts = {deviceId, status};
    answer(reply, "identify");
  }
  void networkGroupsGroupIdDelete(const NetworkApi::Request&, NetworkApi::Reply reply,
                                  std::string groupId) override {
    texts = {groupId};
    answer(reply, "groupDelete");
  }
  void networkGroupsGroupIdPost(const NetworkApi::Request&, NetworkApi::Reply reply,
                                std::string groupId, model::UpdateDeviceGroup) override {
    texts = {groupId};
    answer(reply, "groupUpdate");
  }
  void serverInterfacesIndexEnabledPut(const ServerApi::Request&, ServerApi::Reply reply, int i,
                                       model::NetworkInterfaceSetEnabledRequest body) override {
    index = i;
    enabled = body;
    answer(reply, "interfaces");
  }
  void serverSettingsPost(const ServerApi::Request&, ServerApi::Reply reply,
                          Settings body) override {
    settings = std::move(body);
    answer(reply, "settings");
  }
  void sessionUserPost(const ServerApi::Request&, ServerApi::Reply reply,
                       model::SessionUserUpdate body) override {
    user = body;
    answer(reply, "sessionUser");
  }
};

struct RecorderRouter {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  core::Router router;
  RecorderRouter() {
    DeviceApi::initPathRouting(router, std::shared_ptr<DeviceApi>(recorder, recorder.get()));
    NetworkApi::initPathRouting(router, std::shared_ptr<NetworkApi>(recorder, recorder.get()));
    ServerApi::initPathRouting(router, std::shared_ptr<ServerApi>(recorder, recorder.get()));
  }
};

// A refusal: 400, {"message": text, "status": 400}, the handler not run.
// {"a":{"a":...1...}} nested `depth` levels.
std::string deepObject(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

void expectRefused(const testing::RouteAnswer& answer, const Recorder& recorder,
                   const std::string& textPart, const std::string& label) {
  EXPECT_EQ(answer.status, 400u) << label;
  EXPECT_EQ(recorder.called, "") << label;
  auto body = nlohmann::json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << label << ": " << answer.body;
  EXPECT_EQ(body.value("status", 0), 400) << label;
  EXPECT_NE(body.value("message", std::string()).find(textPart), std::string::npos)
      << label << ": " << answer.body;
}

TEST(ControllerRoutes, BodyBindingByContentTypeBodyAndRoute) {
  const std::string json = "application/json", charset = "application/json; charset=utf-8";
  struct Case {
    std::string label, path, contentType, body;
    // Empty: the handler ran; otherwise a part of the 400's message.
    std::string refusal;
    std::function<void(const Recorder&)> check = {};
  };
  const std::string name = "/api/device/D1/device-name", user = "/api/server/session/user";
  for (const Case& c : std::vector<Case>{
           // A route with a required member (deviceName).
           {"valid", name, json, R"({"deviceName":"Spot","protocol":"rdm"})", "",
            [](const Recorder& r) {
              EXPECT_EQ(r.texts, std::vector<std::string>{"D1"});
              EXPECT_EQ(r.name->getDeviceName(), "Spot");
              EXPECT_TRUE(r.name->protocolIsSet());
            }},
           {"JSON with charset", name, charset, R"({"deviceName":"Spot"})", "",
            [](const Recorder& r) {
              EXPECT_EQ(r.name->getDeviceName(), "Spot");
              EXPECT_FALSE(r.name->protocolIsSet());
            }},
           {"text/plain", name, "text/plain", R"({"deviceName":"Spot"})", "application/json"},
           {"no content type", name, "", R"({"deviceName":"Spot"})", "application/json"},
           {"{} lacks the required name", name, json, "{}", "deviceName"},
           {"array", name, json, "[]", "JSON object"},
           {"bare number", name, json, "5", "JSON object"},
           {"bad JSON", name, json, R"({"deviceName":)",
            "Request body is not valid JSON (error at byte"},
           {"mistyped member", name, json, R"({"deviceName":7})", "string"},
           {"mistyped optional after a good one", name, json,
            R"({"deviceName":"Spot","protocol":"RDM"})", "RDM"},
           {"empty body: the default model", name, json, "", "",
            [](const Recorder& r) {
              EXPECT_EQ(r.name->getDeviceName(), "");
              EXPECT_FALSE(r.name->protocolIsSet());
            }},
           {"empty body, no type", name, "", "", "",
            [](const Recorder& r) { EXPECT_EQ(r.name->getDeviceName(), ""); }},
           // A route without required members.
           {"optional only: {}", user, json, "{}", "",
            [](const Recorder& r) {
              EXPECT_FALSE(r.user->idIsSet());
              EXPECT_FALSE(r.user->guestIsSet());
            }},
           {"optional only: valid", user, json, R"({"guest":true})", "",
            [](const Recorder& r) { EXPECT_TRUE(r.user->getGuest()); }},
           {"optional only: mistyped", user, json, R"({"guest":"true"})", "boolean"},
           {"optional only: text/plain", user, "text/plain", "{}", "application/json"},
           {"optional only: empty", user, "", "", "",
            [](const Recorder& r) { EXPECT_FALSE(r.user->guestIsSet()); }},
           // The interface switch needs "enabled" even with no body at all.
           {"interfaces: valid", "/api/server/interfaces/3/enabled", json, R"({"enabled":false})",
            "",
            [](const Recorder& r) {
              EXPECT_EQ(r.index, 3);
              EXPECT_FALSE(r.enabled->getEnabled());
            }},
           {"interfaces: empty body", "/api/server/interfaces/3/enabled", json, "", "enabled"},
           {"interfaces: {}", "/api/server/interfaces/3/enabled", json, "{}", "enabled"},
           {"interfaces: text enabled", "/api/server/interfaces/3/enabled", json,
            R"({"enabled":"true"})", "boolean"},
           // The settings map.
           {"settings: object", "/api/server/settings", json, R"({"b":[1],"a":{"x":null}})", "",
            [](const Recorder& r) {
              ASSERT_EQ(r.settings->size(), 2u);
              EXPECT_EQ(r.settings->at("b"), nlohmann::json::array({1}));
              EXPECT_TRUE(r.settings->at("a").at("x").is_null());
            }},
           {"settings: empty", "/api/server/settings", "", "", "",
            [](const Recorder& r) { EXPECT_TRUE(r.settings->empty()); }},
           {"settings: array", "/api/server/settings", json, "[1]", "JSON object"},
           {"settings: text/plain", "/api/server/settings", "text/plain", "{}", "application/json"},
           {"settings: bad JSON", "/api/server/settings", json, "{",
            "Request body is not valid JSON (error at byte 2)"},
           // Deep enough that copying the members would overflow the stack.
           {"settings: 100,000 levels", "/api/server/settings", json, deepObject(100000),
            "Request body nests deeper than 256 levels"},
       }) {
    RecorderRouter world;
    Method method = c.path.find("/interfaces/") != std::string::npos ? Method::Put : Method::Post;
    auto answer = callRoute(world.router, method, c.path, c.contentType, c.body);
    ASSERT_TRUE(answer.matched) << c.label;
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.status, 204u) << c.label << ": " << answer.body;
      ASSERT_NE(world.recorder->called, "") << c.label;
      if (c.check) c.check(*world.recorder);
    } else {
      expectRefused(answer, *world.recorder, c.refusal, c.label);
    }
  }
}

TEST(ControllerRoutes, IndexSegmentReadLikeStoi) {
  struct Case {
    std::string segment;
    std::optional<int> index;  // nothing: refused
  };
  for (const Case& c : std::vector<Case>{{"7", 7},
                                         {" 7", 7},
                                         {"+7", 7},
                                         {"-2", -2},
                                         {"12abc", 12},
                                         {"abc", std::nullopt},
                                         {"99999999999", std::nullopt}}) {
    RecorderRouter world;
    auto answer =
        callRoute(world.router, Method::Put, "/api/server/interfaces/" + c.segment + "/enabled",
                  "application/json", R"({"enabled":true})");
    ASSERT_TRUE(answer.matched) << c.segment;
    if (c.index) {
      EXPECT_EQ(answer.status, 204u) << c.segment;
      EXPECT_EQ(world.recorder->index, c.index) << c.segment;
    } else {
      expectRefused(answer, *world.recorder, "index must be a 32-bit integer", c.segment);
    }
  }
}

TEST(ControllerRoutes, GroupPathRoutesByMethodAndPathTextsInOrder) {
  RecorderRouter world;
  auto del = callRoute(world.router, Method::Delete, "/api/network/groups/G7");
  EXPECT_EQ(del.status, 204u);
  EXPECT_EQ(world.recorder->called, "groupDelete");
  EXPECT_EQ(world.recorder->texts, std::vector<std::string>{"G7"});
  auto post = callRoute(world.router, Method::Post, "/api/network/groups/G8", "application/json",
                        R"({"name":"Front"})");
  EXPECT_EQ(world.recorder->called, "groupUpdate") << post.body;
  EXPECT_EQ(world.recorder->texts, std::vector<std::string>{"G8"});
  auto get = callRoute(world.router, Method::Get, "/api/network/groups/G7");
  EXPECT_FALSE(get.matched);
  EXPECT_TRUE(get.pathKnown);  // the layer answers 405

  callRoute(world.router, Method::Post, "/api/device/AB-12/identify/ON");
  EXPECT_EQ(world.recorder->called, "identify");
  EXPECT_EQ(world.recorder->texts, (std::vector<std::string>{"AB-12", "ON"}));
}

TEST(ControllerRoutes, AnEmptyLastPlaceholderReachesTheHandlerEmpty) {
  RecorderRouter world;
  EXPECT_EQ(callRoute(world.router, Method::Post, "/api/device/AB-12/identify/").status, 204u);
  EXPECT_EQ(world.recorder->called, "identify");
  EXPECT_EQ(world.recorder->texts, (std::vector<std::string>{"AB-12", ""}));
  EXPECT_EQ(callRoute(world.router, Method::Delete, "/api/network/groups/").status, 204u);
  EXPECT_EQ(world.recorder->called, "groupDelete");
  EXPECT_EQ(world.recorder->texts, std::vector<std::string>{""});
  // A handler left at its default answers as it does for any id.
  core::Router defaults = allDefaults();
  EXPECT_EQ(callRoute(defaults, Method::Get, "/api/device/").status, 501u);
}

TEST(ControllerRoutes, TheFirmwareBatchAnswers501WhateverItsBody) {
  core::Router router = allDefaults();
  struct Case {
    const char* contentType;
    const char* body;
  };
  for (const Case& c : {Case{"application/json", "{}"}, Case{"application/json", "{"},
                        Case{"application/json", "[1]"}, Case{"text/plain", "x"}, Case{"", ""},
                        Case{"application/json", R"({"deviceIds":7})"}}) {
    auto answer = callRoute(router, Method::Post, "/api/server/tolvex/firmware-update-batch",
                            c.contentType, c.body);
    EXPECT_EQ(answer.status, 501u) << c.body;
    EXPECT_EQ(answer.body, "") << c.body;
  }
}

TEST(ControllerRoutes, ALaterEqualRouteReplacesTheTables) {
  core::Router router = allDefaults();
  router.add({Method::Get, Method::Post}, "/api/server/session/user",
             [](const core::Request&, core::Reply reply) { reply(core::Response{299}); });
  EXPECT_EQ(router.size(), kExpected.size());
  EXPECT_EQ(callRoute(router, Method::Get, "/api/server/session/user").status, 299u);
  EXPECT_EQ(callRoute(router, Method::Post, "/api/server/session/user").status, 299u);
}

}  // namespace
}  // namespace mx::http
