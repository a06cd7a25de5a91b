#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "CapturedLogLines.h"
#include "DeviceNotFoundError.h"
#include "DeviceUpdateEventPublisher.h"
#include "DeviceWsOV.h"
#include "TolvexOperations.h"
#include "WsEnvelope.h"
#include "WsFakes.h"
#include "WsHelpers.h"
#include "WsSubscriptionStore.h"

namespace {

using mx::ws::WsEnvelope;
using nlohmann::json;
using tolvex::TolvexEndpoint;
namespace model = org::openapitools::server::model;

std::string endpointList(const std::vector<TolvexEndpoint>& endpoints) {
  std::string text;
  for (auto e : endpoints) text += (text.empty() ? "" : ",") + std::to_string(int(e));
  return text;
}

// Notes every call as "operation deviceId arguments"; `throws` makes an operation throw.
class FakeDeviceOps : public mx::ws::IDeviceWsOperations {
 public:
  CommandResponse reply = make("success", "200", "Accepted");
  json files = {{"files", json::array({{{"id", 1}}})}, {"truncated", false}};
  std::vector<PropertyUpdateRecord> completed;
  bool acceptDemands = true;
  std::map<std::string, std::function<void(const std::string&)>> throws;
  std::vector<std::string> calls;

  static CommandResponse make(const std::string& type, const std::string& status,
                              const std::string& message) {
    CommandResponse r;
    r.setType(type);
    r.setStatus(status);
    r.setMessage(message);
    r.setRequestId("req-9");
    return r;
  }

  CommandResponse deviceDeviceIdDeviceNamePost(
      const std::string& id, const model::UpdateDeviceNameRequest& request) override {
    return command("deviceName", id,
                   {{"name", request.getDeviceName()}, {"protocol", json(request.getProtocol())}});
  }
  CommandResponse deviceDeviceIdIpConfigPost(
      const std::string& id, const model::DeviceDeviceIdIpConfigPost_request& request) override {
    return command("ipConfig", id,
                   {{"ipMode", request.getIpMode()}, {"ip", request.getIpAddress()}});
  }
  CommandResponse deviceDeviceIdDmxStartAddressPost(
      const std::string& id, const model::UpdateDmxStartAddressRequest& request) override {
    return command("dmxStartAddress", id, request.getDmxStartAddress());
  }
  CommandResponse deviceDeviceIdDmxPersonalityPost(
      const std::string& id, const model::UpdateDmxPersonalityRequest& request) override {
    return command("dmxPersonality", id, request.getDmxPersonality());
  }
  CommandResponse deviceDeviceIdArtnetPortPost(const std::string& id,
                                               const model::ArtNetPortUpdate& update) override {
    return command("artnetPort", id,
                   {{"index", update.getIndex()}, {"universe", update.getUniverse()}});
  }
  CommandResponse deviceDeviceIdIdentifyStatusPost(const std::string& id,
                                                   const std::string& status) override {
    return command("identify", id, status);
  }
  CommandResponse deviceDeviceIdRebootPost(const std::string& id) override {
    return command("reboot", id, nullptr);
  }
  CommandResponse deviceDeviceIdFirmwareUpdatePost(const std::string& id) override {
    return command("firmwareUpdate", id, nullptr);
  }
  CommandResponse deviceDeviceIdFactoryResetPost(const std::string& id) override {
    return command("factoryReset", id, nullptr);
  }
  CuesResponse deviceDeviceIdCuesGet(const std::string& id) override {
    note("cues", id, nullptr);
    return {};
  }
  CommandResponse deviceDeviceIdSensorsRefreshPost(const std::string& id, bool passive) override {
    return command("sensorsRefresh", id, passive);
  }
  json deviceDeviceIdSensorTimelineGet(const std::string& id, uint32_t sensorId) override {
    note("timeline", id, sensorId);
    return {{"samples", json::array()}};
  }
  json deviceDeviceIdRdmFtcFilesGet(const std::string& id) override {
    note("ftcFiles", id, nullptr);
    return files;
  }
  json deviceDeviceIdRdmFtcCancelPost(const std::string& id) override {
    note("ftcCancel", id, nullptr);
    return {{"cancelRequested", false}};
  }
  model::DeviceDetails deviceDeviceIdDetailsGet(const std::string& id) override {
    note("details", id, nullptr);
    return {};
  }
  CommandResponse deviceDeviceIdTolvexPost(const std::string& id,
                                           const model::UpdateTolvexProperty& update) override {
    const auto* row = mx::core::firstTolvexOperation(update);
    json args = {{"member", row ? row->member : ""},
                 {"count", mx::core::countTolvexOperations(update)}};
    if (update.runCueIsSet()) args["cue"] = update.getRunCue().getCueNumber();
    return command("tolvex", id, args);
  }
  bool requestTolvexEndpoints(const std::string& id, const std::vector<TolvexEndpoint>& endpoints,
                              bool active) override {
    note("request", id, endpointList(endpoints) + (active ? " active" : " normal"));
    return acceptDemands;
  }
  void releaseTolvexEndpoints(const std::string& id, const std::vector<TolvexEndpoint>& endpoints,
                              bool active) override {
    note("release", id, endpointList(endpoints) + (active ? " active" : " normal"));
  }
  mx::impl::FirmwareUpdateSessionSnapshot getFirmwareUpdateSession(const std::string& id) override {
    note("firmwareSession", id, nullptr);
    mx::impl::FirmwareUpdateSessionSnapshot snapshot;
    snapshot.deviceId = id;
    snapshot.stage = "idle";
    return snapshot;
  }
  std::vector<PropertyUpdateRecord> listPropertyUpdates() override {
    note("listUpdates", "", nullptr);
    return completed;
  }

 private:
  void note(const std::string& operation, const std::string& id, const json& args) {
    std::string line = operation;
    if (!id.empty()) line += " " + id;
    if (!args.is_null()) line += " " + (args.is_string() ? args.get<std::string>() : args.dump());
    calls.push_back(line);
    if (auto it = throws.find(operation); it != throws.end()) it->second(id);
  }
  CommandResponse command(const std::string& operation, const std::string& id, const json& args) {
    note(operation, id, args);
    return reply;
  }
};

struct Fixture {
  std::shared_ptr<FakeDeviceOps> ops = std::make_shared<FakeDeviceOps>();
  DeviceWsOV adapter{ops};
  std::shared_ptr<mx::ws::test::FakeSession> session =
      std::make_shared<mx::ws::test::FakeSession>("ws-1");
  mx::ws::WsSubscriptionStore store;

  // The frames the envelope brought, parsed; the session's record is emptied.
  std::vector<json> run(const std::string& type, const std::string& op, const std::string& payload,
                        const std::string& id = "r1") {
    adapter.handleEnvelope(session, WsEnvelope{id, type, op, payload}, store);
    std::vector<json> frames;
    for (const auto& text : session->sent) frames.push_back(json::parse(text));
    session->sent.clear();
    return frames;
  }
  std::vector<json> request(const std::string& op, const json& payload) {
    return run("request", op, payload.dump());
  }
};

json response(const std::string& op, const json& payload) {
  return {{"id", "r1"}, {"op", op}, {"type", "response"}, {"payload", payload}};
}
json error(const std::string& op, const std::string& code, const std::string& message) {
  return {{"id", "r1"},
          {"op", op},
          {"type", "error"},
          {"payload", {{"code", code}, {"message", message}}}};
}
json internalError(const std::string& op) {
  return error(op, "INTERNAL_ERROR", std::string(mx::ws::kInternalErrorText));
}
json ack(const std::string& op, const std::string& text) { return response(op, {{"ack", text}}); }

const json kAccepted = FakeDeviceOps::make("success", "200", "Accepted");

TEST(DeviceWsOVTest, RequestTable) {
  struct Case {
    std::string op;
    std::string payload;  // the envelope's payload text
    std::vector<std::string> calls;
    json frame;
    std::function<void(FakeDeviceOps&)> setup = {};
  };
  const std::string kTimeline = "device/sensors/timeline";
  const Case cases[] = {
      // The operations, each with its arguments.
      {"device/update/device-name",
       R"({"deviceId":"d1","deviceName":"Spot"})",
       {R"(deviceName d1 {"name":"Spot","protocol":"all"})"},
       response("device/update/device-name", kAccepted)},
      {"device/update/device-name",
       R"({"deviceId":"d1","deviceName":"Spot","protocol":"rdm"})",
       {R"(deviceName d1 {"name":"Spot","protocol":"rdm"})"},
       response("device/update/device-name", kAccepted)},
      {"device/update/ip-config",
       R"({"deviceId":"d1","ipConfig":{"ipMode":"static","ipAddress":"10.0.0.5"}})",
       {R"(ipConfig d1 {"ip":"10.0.0.5","ipMode":"static"})"},
       response("device/update/ip-config", kAccepted)},
      {"device/update/dmx-start-address",
       R"({"deviceId":"d1","dmxStartAddress":17})",
       {"dmxStartAddress d1 17"},
       response("device/update/dmx-start-address", kAccepted)},
      {"device/update/dmx-personality",
       R"({"deviceId":"d1","dmxPersonality":3})",
       {"dmxPersonality d1 3"},
       response("device/update/dmx-personality", kAccepted)},
      {"device/update/artnet-port",
       R"({"deviceId":"d1","artNetPort":{"index":1,"universe":4}})",
       {R"(artnetPort d1 {"index":1,"universe":4})"},
       response("device/update/artnet-port", kAccepted)},
      {"device/identify",
       R"({"deviceId":"d1","status":"on"})",
       {"identify d1 on"},
       response("device/identify", kAccepted)},
      {"device/reboot",
       R"({"deviceId":"d1"})",
       {"reboot d1"},
       response("device/reboot", kAccepted)},
      {"device/firmware-update",
       R"({"deviceId":"d1"})",
       {"firmwareUpdate d1"},
       response("device/firmware-update", kAccepted)},
      {"device/factory-reset",
       R"({"deviceId":"d1"})",
       {"factoryReset d1"},
       response("device/factory-reset", kAccepted)},
      {"device/cues",
       R"({"deviceId":"d1"})",
       {"cues d1"},
       response("device/cues", json(model::_device__deviceId__cues_get_200_response{}))},
      {"device/sensors/refresh",
       R"({"deviceId":"d1"})",
       {"sensorsRefresh d1 false"},
       response("device/sensors/refresh", kAccepted)},
      {"device/sensors/refresh",
       R"({"deviceId":"d1","allowPassiveTransport":true})",
       {"sensorsRefresh d1 true"},
       response("device/sensors/refresh", kAccepted)},
      {kTimeline,
       R"({"deviceId":"d1","sensorId":7})",
       {"timeline d1 7"},
       response(kTimeline, {{"samples", json::array()}})},
      {kTimeline,
       R"({"deviceId":"d1","sensorId":true})",
       {"timeline d1 1"},
       response(kTimeline, {{"samples", json::array()}})},
      {kTimeline,
       R"({"deviceId":"d1","sensorId":2.9})",
       {"timeline d1 2"},
       response(kTimeline, {{"samples", json::array()}})},
      {kTimeline,
       R"({"deviceId":"d1","sensorId":4294967295})",
       {"timeline d1 4294967295"},
       response(kTimeline, {{"samples", json::array()}})},
      {"device/rdm-ftc/files",
       R"({"deviceId":"d1"})",
       {"ftcFiles d1"},
       response("device/rdm-ftc/files", FakeDeviceOps{}.files)},
      {"device/rdm-ftc/cancel",
       R"({"deviceId":"d1"})",
       {"ftcCancel d1"},
       response("device/rdm-ftc/cancel", {{"cancelRequested", false}})},
      // Details answer under their own op.
      {"device/details/request",
       R"({"deviceId":"d1"})",
       {"details d1"},
       response("device/details", json(model::DeviceDetails{}))},
      {"device/details/release",
       R"({"deviceId":"d1"})",
       {},
       ack("device/details/release", "request")},
      {"device/details/request",
       R"({"deviceId":"gone"})",
       {"details gone"},
       error("device/details", "NOT_FOUND", "Device not found: gone"),
       [](FakeDeviceOps& o) {
         o.throws["details"] = [](const std::string& id) {
           throw mx::core::DeviceNotFoundError("Device not found: " + id);
         };
       }},
      // A details request without a device id fails under the same op as its other answers.
      {"device/details/request",
       R"({})",
       {},
       error("device/details", "BAD_PAYLOAD", "deviceId is required")},
      // Sensor ids beyond 32 bits are refused before any call.
      {kTimeline,
       R"({"deviceId":"d1","sensorId":1e20})",
       {},
       error(kTimeline, "BAD_PAYLOAD", "sensorId is out of range")},
      {kTimeline,
       R"({"deviceId":"d1","sensorId":4294967296})",
       {},
       error(kTimeline, "BAD_PAYLOAD", "sensorId is out of range")},
      {kTimeline,
       R"({"deviceId":"d1","sensorId":-1})",
       {},
       error(kTimeline, "BAD_PAYLOAD", "sensorId is out of range")},
      // Empty, unparsable or partial payloads name the first member read.
      {"device/reboot", "", {}, error("device/reboot", "BAD_PAYLOAD", "deviceId is required")},
      {"device/update/device-name",
       "{not json",
       {},
       error("device/update/device-name", "BAD_PAYLOAD", "deviceName is required")},
      {"device/identify",
       R"({})",
       {},
       error("device/identify", "BAD_PAYLOAD", "status is required")},
      {"device/identify",
       R"({"status":"on"})",
       {},
       error("device/identify", "BAD_PAYLOAD", "deviceId is required")},
      {"device/reboot", "[1]", {}, error("device/reboot", "BAD_PAYLOAD", "deviceId is required")},
      {"device/rdm-ftc/files",
       "{}",
       {},
       error("device/rdm-ftc/files", "BAD_PAYLOAD", "deviceId is required")},
      // Wrong JSON kinds fail in the conversion.
      {"device/identify", R"({"deviceId":"d1","status":5})", {}, internalError("device/identify")},
      {"device/sensors/refresh",
       R"({"deviceId":"d1","allowPassiveTransport":"yes"})",
       {},
       internalError("device/sensors/refresh")},
      {"device/sensors/refresh", "[1]", {}, internalError("device/sensors/refresh")},
      {kTimeline, R"({"deviceId":"d1","sensorId":"3"})", {}, internalError(kTimeline)},
      {"device/update/dmx-start-address",
       R"({"deviceId":"d1","dmxStartAddress":"x"})",
       {},
       internalError("device/update/dmx-start-address")},
      // The core's answers.
      {"device/reboot",
       R"({"deviceId":"d1"})",
       {"reboot d1"},
       error("device/reboot", "404", "Device not found"),
       [](FakeDeviceOps& o) { o.reply = FakeDeviceOps::make("error", "404", "Device not found"); }},
      {"device/cues",
       R"({"deviceId":"gone"})",
       {"cues gone"},
       error("device/cues", "NOT_FOUND", "Device not found: gone"),
       [](FakeDeviceOps& o) {
         o.throws["cues"] = [](const std::string& id) {
           throw mx::core::DeviceNotFoundError("Device not found: " + id);
         };
       }},
      {"device/sensors/timeline",
       R"({"deviceId":"d1","sensorId":300})",
       {"timeline d1 300"},
       error(kTimeline, "BAD_PAYLOAD", "sensor id above 255"),
       [](FakeDeviceOps& o) {
         o.throws["timeline"] = [](const std::string&) {
           throw std::invalid_argument("sensor id above 255");
         };
       }},
      {"device/rdm-ftc/files",
       R"({"deviceId":"d1"})",
       {"ftcFiles d1"},
       internalError("device/rdm-ftc/files"),
       [](FakeDeviceOps& o) {
         o.throws["ftcFiles"] = [](const std::string&) {
           throw std::runtime_error("RDM FTC is unavailable");
         };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.payload);
    Fixture f;
    if (c.setup) c.setup(*f.ops);
    auto frames = f.run("request", c.op, c.payload);
    EXPECT_EQ(f.ops->calls, c.calls);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], c.frame);
  }
}

TEST(DeviceWsOVTest, TypesUnknownOpsAndClosedSessions) {
  mx::test::CapturedLogLines logs;
  Fixture f;
  for (const char* type : {"event", "response", "Request", ""}) {
    EXPECT_EQ(f.run(type, "device/reboot", R"({"deviceId":"d1"})"),
              std::vector<json>{error("device/reboot", "BAD_TYPE", "Unsupported message type")});
  }
  EXPECT_EQ(f.request("device/nope", {{"deviceId", "d1"}}),
            std::vector<json>{error("device/nope", "UNKNOWN_OP", "Unknown device WS operation")});
  EXPECT_EQ(logs.linesWith("WS device: unknown operation").size(), 1u);

  f.session->open = false;
  EXPECT_TRUE(f.run("request", "device/reboot", R"({"deviceId":"d1"})").empty());
  EXPECT_TRUE(f.run("subscribe", "device/update/completed", "").empty());
  f.adapter.handleEnvelope(nullptr, WsEnvelope{"r1", "request", "device/reboot", "{}"}, f.store);
  EXPECT_TRUE(f.ops->calls.empty());
  EXPECT_TRUE(f.store.subscribers("device/update/completed").empty());
}

TEST(DeviceWsOVTest, SubscriptionsAckBeforeTheirSnapshot) {
  mx::test::CapturedLogLines logs;
  Fixture f;
  PropertyUpdateRecord first;
  first.requestId = "req-1";
  first.deviceId = "d1";
  first.completed = true;
  PropertyUpdateRecord second = first;
  second.requestId = "req-2";
  f.ops->completed = {first, second};

  const std::string kUpdates = "device/update/completed";
  auto frames = f.run("subscribe", kUpdates, "");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], ack(kUpdates, "subscribe"));
  EXPECT_EQ(frames[1], json::parse(mx::ws::buildDeviceUpdateEvent(first, true)));
  EXPECT_EQ(frames[2], json::parse(mx::ws::buildDeviceUpdateEvent(second, true)));
  // A second subscription is acked and replayed again.
  EXPECT_EQ(f.run("subscribe", kUpdates, "").size(), 3u);

  const std::string kBare = "device/firmware-state/";
  EXPECT_EQ(f.run("subscribe", kBare, ""), std::vector<json>{ack(kBare, "subscribe")});

  const std::string kDevice = "device/firmware-state/d9";
  frames = f.run("subscribe", kDevice, "");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], ack(kDevice, "subscribe"));
  EXPECT_EQ(frames[1]["op"], kDevice);
  EXPECT_EQ(frames[1]["type"], "event");
  EXPECT_EQ(frames[1]["payload"]["deviceId"], "d9");

  // Any device topic is taken, and only the two above are read.
  const std::string kProgress = "device/rdm-ftc/progress/d1";
  EXPECT_EQ(f.run("subscribe", kProgress, ""), std::vector<json>{ack(kProgress, "subscribe")});
  EXPECT_EQ(f.ops->calls,
            (std::vector<std::string>{"listUpdates", "listUpdates", "firmwareSession d9"}));

  EXPECT_EQ(f.run("unsubscribe", kProgress, ""), std::vector<json>{ack(kProgress, "unsubscribe")});
  EXPECT_EQ(f.run("unsubscribe", kProgress, ""), std::vector<json>{ack(kProgress, "unsubscribe")});
  EXPECT_TRUE(f.store.subscribers(kProgress).empty());

  // The session holds 3 topics; fill up to 128, then one more is refused with no snapshot.
  for (int i = 0; i < 125; ++i) f.run("subscribe", "device/x/" + std::to_string(i), "");
  f.ops->calls.clear();
  EXPECT_EQ(f.run("subscribe", "device/firmware-state/d2", ""),
            std::vector<json>{error("device/firmware-state/d2", "BAD_SUBSCRIPTION",
                                    "Invalid or excessive subscription")});
  EXPECT_TRUE(f.ops->calls.empty());
  EXPECT_TRUE(logs.linesWith("snapshot failed").empty());
}

TEST(DeviceWsOVTest, FailingSnapshotIsAnsweredAndTheSubscriptionStays) {
  mx::test::CapturedLogLines logs;
  for (const std::string topic : {"device/update/completed", "device/firmware-state/d1"}) {
    SCOPED_TRACE(topic);
    Fixture f;
    for (const char* op : {"listUpdates", "firmwareSession"})
      f.ops->throws[op] = [](const std::string&) { throw std::runtime_error("No runtime"); };
    auto frames = f.run("subscribe", topic, "");
    EXPECT_EQ(frames, (std::vector<json>{ack(topic, "subscribe"), internalError(topic)}));
    EXPECT_EQ(f.store.subscribers(topic), std::vector<std::string>{"ws-1"});
  }
  EXPECT_EQ(logs.linesWith("WS device: subscription snapshot failed").size(), 2u);
}

// A value the model reads for each device-family member.
json tolvexValue(const std::string& member) {
  static const std::map<std::string, json> values = {
      {"networkQoS", {{"ptNetQosMode", 1}}},
      {"networkVlan",
       {{"ptNetVlanId", 2},
        {"ptNetVlanName", "v"},
        {"ptNetVlanColor", 0},
        {"ptNetDhcpServerEn", 0},
        {"ptNetDhcpStartIP", ""},
        {"ptNetDhcpEndIP", ""},
        {"ptNetDhcpSubMask", ""},
        {"ptNetDhcpGateWay", ""},
        {"ptNetIgmpQueryEn", 0},
        {"ptNetIgmpSnoopEn", 0}}},
      {"networkIgmp",
       {{"ptNetQueryInterval", 1},
        {"ptNetQueryMaxResponse", 1},
        {"ptNetQueryLastInterval", 1},
        {"ptNetQueryLastCount", 1},
        {"ptNetQueryVersion", 2},
        {"ptNetQueryIP", "0.0.0.0"},
        {"ptNetIgmpSuppressEn", 0}}},
      {"runCue", {{"cueNumber", 4}}},
      {"saveCue", {{"cueNumber", 4}}},
      {"cueOption", {{"cueNumber", 4}}},
      {"loadUserPreset", {{"presetNumber", 1}}},
      {"loadFactoryPreset", {{"presetIndex", 1}}},
      {"saveUserPreset", {{"presetIndex", 1}, {"name", "p"}}},
      {"dmxPorts", json::array()},
      {"dmxInputs", json::array()},
      {"networkPorts", json::array()},
      {"remoteInputs", json::array()},
      {"outputPorts", json::array()},
      {"testEmergencyCue", true},
  };
  auto it = values.find(member);
  return it == values.end() ? json::object() : it->second;
}

TEST(DeviceWsOVTest, TolvexUpdateTable) {
  const auto rows = mx::core::tolvexOperations();
  ASSERT_EQ(rows.size(), 21u);
  for (const auto& row : rows) {
    const std::string op = std::string("device/update/tolvex/") + row.wsSuffix;
    const std::string member = row.member;
    SCOPED_TRACE(op);
    const json value = tolvexValue(member);
    const std::string applied = "tolvex d1 " + [&] {
      json args = {{"count", 1}, {"member", member}};
      if (member == "runCue") args["cue"] = 4;
      return args.dump();
    }();
    struct Case {
      const char* name;
      json payload;
      std::vector<std::string> calls;
      json frame;
    };
    const Case cases[] = {
        {"member", {{"deviceId", "d1"}, {member, value}}, {applied}, response(op, kAccepted)},
        {"value", {{"deviceId", "d1"}, {"value", value}}, {applied}, response(op, kAccepted)},
        // The member wins: a "value" that could not be read is never looked at.
        {"both",
         {{"deviceId", "d1"}, {member, value}, {"value", "junk"}},
         {applied},
         response(op, kAccepted)},
        {"neither",
         {{"deviceId", "d1"}},
         {},
         error(op, "BAD_PAYLOAD", "Missing tolvex payload field: " + member)},
        {"no device", {{member, value}}, {}, error(op, "BAD_PAYLOAD", "deviceId is required")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Fixture f;
      EXPECT_EQ(f.request(op, c.payload), std::vector<json>{c.frame});
      EXPECT_EQ(f.ops->calls, c.calls);
    }
  }
  Fixture f;
  EXPECT_EQ(f.request("device/update/tolvex/run-cue", {{"deviceId", "d1"},
                                                       {"runCue", {{"cueNumber", 2}}},
                                                       {"value", {{"cueNumber", 9}}}}),
            std::vector<json>{response("device/update/tolvex/run-cue", kAccepted)});
  EXPECT_EQ(f.ops->calls,
            std::vector<std::string>{R"(tolvex d1 {"count":1,"cue":2,"member":"runCue"})"});
  for (const char* suffix : {"run-cue", "dmx-ports", "test-emergency-cue"}) {
    const std::string op = std::string("device/update/tolvex/") + suffix;
    EXPECT_EQ(f.request(op, {{"deviceId", "d1"}, {"value", "text"}}),
              std::vector<json>{internalError(op)})
        << op;
  }
  EXPECT_EQ(f.request("device/update/tolvex/unknown", {{"deviceId", "d1"}}),
            std::vector<json>{error("device/update/tolvex/unknown", "BAD_PAYLOAD",
                                    "Invalid tolvex update payload")});
  f.ops->reply = FakeDeviceOps::make("error", "404", "Device not found");
  EXPECT_EQ(f.request("device/update/tolvex/settings",
                      {{"deviceId", "gone"}, {"settings", json::object()}}),
            std::vector<json>{error("device/update/tolvex/settings", "404", "Device not found")});
}

TEST(DeviceWsOVTest, EndpointDemandsAreCountedPerSession) {
  const std::string kRequest = "device/tolvex/request-endpoints";
  const std::string kRelease = "device/tolvex/release-endpoints";
  struct Step {
    std::string op;
    json payload;
    std::vector<std::string> calls;  // of this step
    json frame;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    mx::ws::TolvexDemandCounts left;
    bool refuse = false;
  };
  const json cues2 = {
      {"deviceId", "d1"}, {"endpoints", {"Cues", "Cues", "Bogus", 5}}, {"priority", "active"}};
  const json cues1 = {{"deviceId", "d1"}, {"endpoints", {"Cues"}}, {"priority", "active"}};
  const json cuesNormal = {{"deviceId", "d1"}, {"endpoints", {"Cues"}}};
  const mx::ws::TolvexEndpointDemand cuesActive{"d1", TolvexEndpoint::Cues, true};
  const Scenario scenarios[] = {
      {"counted down to nothing",
       {{kRequest, cues2, {"request d1 13,13 active"}, ack(kRequest, "request")},
        {kRelease, cues1, {"release d1 13 active"}, ack(kRelease, "request")},
        {kRelease, cues1, {"release d1 13 active"}, ack(kRelease, "request")},
        {kRelease, cues1, {}, ack(kRelease, "request")}},
       {}},
      {"one release keeps one demand",
       {{kRequest, cues2, {"request d1 13,13 active"}, ack(kRequest, "request")},
        {kRelease, cues1, {"release d1 13 active"}, ack(kRelease, "request")}},
       {{cuesActive, 1}}},
      {"another priority releases nothing",
       {{kRequest, cues1, {"request d1 13 active"}, ack(kRequest, "request")},
        {kRelease, cuesNormal, {}, ack(kRelease, "request")}},
       {{cuesActive, 1}}},
      {"a refused request records nothing",
       {{kRequest, cues1, {"request d1 13 active"}, ack(kRequest, "request")},
        {kRelease, cues1, {}, ack(kRelease, "request")}},
       {},
       true},
      {"bad payloads",
       {{kRequest,
         {{"deviceId", "d1"}, {"endpoints", "Cues"}},
         {},
         error(kRequest, "BAD_PAYLOAD", "No valid endpoint names provided")},
        {kRequest,
         {{"deviceId", "d1"}, {"endpoints", json::array()}, {"priority", "urgent"}},
         {},
         error(kRequest, "BAD_PAYLOAD", "Invalid Tolvex endpoint demand priority")},
        {kRelease,
         {{"deviceId", "d1"}, {"endpoints", {"Cues"}}, {"priority", 1}},
         {},
         internalError(kRelease)},
        {kRequest,
         {{"endpoints", {"Cues"}}},
         {},
         error(kRequest, "BAD_PAYLOAD", "deviceId is required")},
        {kRelease,
         {{"deviceId", "d1"}},
         {},
         error(kRelease, "BAD_PAYLOAD", "endpoints is required")},
        {kRequest,
         {{"deviceId", "d1"}, {"endpoints", {"cues", "IPCONFIG", "Index"}}},
         {},
         error(kRequest, "BAD_PAYLOAD", "No valid endpoint names provided")}},
       {}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    Fixture f;
    f.ops->acceptDemands = !s.refuse;
    for (const auto& step : s.steps) {
      SCOPED_TRACE(step.payload.dump());
      EXPECT_EQ(f.request(step.op, step.payload), std::vector<json>{step.frame});
      EXPECT_EQ(f.ops->calls, step.calls);
      f.ops->calls.clear();
    }
    EXPECT_EQ(f.adapter.demandsOf("ws-1"), s.left);
  }
}

TEST(DeviceWsOVTest, ClosingASessionReleasesEachDemand) {
  mx::test::CapturedLogLines logs;
  Fixture f;
  f.request("device/tolvex/request-endpoints",
            {{"deviceId", "d2"}, {"endpoints", {"DmxPorts", "Cues", "DmxPorts"}}});
  f.request("device/tolvex/request-endpoints",
            {{"deviceId", "d1"}, {"endpoints", {"Settings"}}, {"priority", "active"}});
  auto other = std::make_shared<mx::ws::test::FakeSession>("ws-2");
  f.adapter.handleEnvelope(other,
                           WsEnvelope{"r2", "request", "device/tolvex/request-endpoints",
                                      R"({"deviceId":"d1","endpoints":["Cues"]})"},
                           f.store);
  f.ops->calls.clear();
  // The first release fails; the others still go out.
  int failures = 0;
  f.ops->throws["release"] = [&failures](const std::string&) {
    if (failures++ == 0) throw std::runtime_error("No runtime");
  };

  f.adapter.onSessionClosed("ws-1");
  EXPECT_EQ(f.ops->calls, (std::vector<std::string>{"release d1 2 active", "release d2 3,3 normal",
                                                    "release d2 13 normal"}));
  EXPECT_EQ(logs.linesWith("WS device: endpoint release failed").size(), 1u);
  EXPECT_TRUE(f.adapter.demandsOf("ws-1").empty());
  EXPECT_EQ(f.adapter.demandsOf("ws-2").size(), 1u);

  f.ops->calls.clear();
  f.adapter.onSessionClosed("ws-1");
  f.adapter.onSessionClosed("ws-9");
  EXPECT_TRUE(f.ops->calls.empty());
}

TEST(DeviceWsOVTest, EndpointNamesAndTopicsParse) {
  EXPECT_EQ(mx::ws::tolvexEndpointFromName("IpConfig"), TolvexEndpoint::IpConfig);
  EXPECT_EQ(mx::ws::tolvexEndpointFromName("OutputPorts"), TolvexEndpoint::OutputPorts);
  EXPECT_EQ(mx::ws::tolvexEndpointFromName("NetworkQoS"), TolvexEndpoint::NetworkQoS);
  for (const char* name : {"", "Index", "ipConfig", "Cues ", "Output"})
    EXPECT_FALSE(mx::ws::tolvexEndpointFromName(name)) << name;
  EXPECT_EQ(mx::ws::parseFirmwareStateTopic("device/firmware-state/a/b"), "a/b");
  EXPECT_FALSE(mx::ws::parseFirmwareStateTopic("device/firmware-state/"));
  EXPECT_FALSE(mx::ws::parseFirmwareStateTopic("device/firmware-stat/x"));
}

}  // namespace

namespace {

TEST(DeviceWsOVTest, FileListingRunsAsAJobAndAFullPoolIsAnswered) {
  auto ops = std::make_shared<FakeDeviceOps>();
  std::vector<std::function<void()>> queued;
  bool full = false;
  DeviceWsOV adapter(ops, [&](std::function<void()> job) {
    if (full)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    queued.push_back(std::move(job));
  });
  auto session = std::make_shared<mx::ws::test::FakeSession>("ws-1");
  mx::ws::WsSubscriptionStore store;
  const WsEnvelope files{"r1", "request", "device/rdm-ftc/files", R"({"deviceId":"d1"})"};

  adapter.handleEnvelope(session, files, store);
  EXPECT_TRUE(session->sent.empty());  // nothing runs on the handler thread
  EXPECT_TRUE(ops->calls.empty());
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(ops->calls, std::vector<std::string>{"ftcFiles d1"});
  ASSERT_EQ(session->sent.size(), 1u);
  EXPECT_EQ(json::parse(session->sent[0]), response("device/rdm-ftc/files", ops->files));

  session->sent.clear();
  full = true;
  adapter.handleEnvelope(session, files, store);
  ASSERT_EQ(session->sent.size(), 1u);
  EXPECT_EQ(json::parse(session->sent[0]), internalError("device/rdm-ftc/files"));
}

}  // namespace
