#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "CapturedLogLines.h"
#include "WsHelpers.h"

namespace mx::ws {
namespace {

using nlohmann::json;

TEST(WsHelpersTest, BuildersWriteIdOpPayloadTypeInOrder) {
  EXPECT_EQ(
      ws_helpers::buildResponse("7", "server/config", json{{"b", 1}, {"a", {{"d", 1}, {"c", 2}}}}),
      R"({"id":"7","op":"server/config","payload":{"a":{"c":2,"d":1},"b":1},"type":"response"})");
  EXPECT_EQ(ws_helpers::buildAck("", "network/live", "subscribed"),
            R"({"id":"","op":"network/live","payload":{"ack":"subscribed"},"type":"response"})");
  EXPECT_EQ(
      ws_helpers::buildError("i", "o", "BAD_TYPE", "Unsupported message type"),
      R"({"id":"i","op":"o","payload":{"code":"BAD_TYPE","message":"Unsupported message type"},"type":"error"})");
  EXPECT_EQ(ws_helpers::buildResponse("", "x", "Grüße"),
            "{\"id\":\"\",\"op\":\"x\",\"payload\":\"Grüße\",\"type\":\"response\"}");
}

TEST(WsHelpersTest, InternalErrorIsMaskedAndLoggedOnce) {
  mx::test::CapturedLogLines lines;
  auto frame = json::parse(ws_helpers::buildError("r1", "device/identify", "INTERNAL_ERROR",
                                                  "sqlite: database is locked"));
  EXPECT_EQ(frame["payload"]["message"], kInternalErrorText);
  EXPECT_EQ(frame["payload"]["code"], "INTERNAL_ERROR");
  auto records = lines.records();
  ASSERT_EQ(records.size(), 1u);
  auto record = json::parse(records[0].message);
  EXPECT_EQ(record["fn"].get<std::string>().rfind("ws_helpers::buildError@", 0), 0u);
  EXPECT_EQ(record["message"], "WebSocket request failed");
  EXPECT_EQ(record["request_id"], "r1");
  EXPECT_EQ(record["error_message"], "sqlite: database is locked");
  EXPECT_EQ(record["metadata"]["op"], "device/identify");

  ws_helpers::buildError("r2", "o", "BAD_PAYLOAD", "deviceId is required");
  EXPECT_EQ(lines.records().size(), 1u);
}

TEST(WsHelpersTest, CommandReplyCodes) {
  struct Case {
    json reply;
    const char* code;  // empty: a response carrying the whole reply
    const char* message;
  };
  const Case cases[] = {
      {{{"type", "error"}, {"status", "403"}, {"message", "read-only"}}, "FORBIDDEN", "read-only"},
      {{{"type", "error"}, {"status", "404"}, {"message", "gone"}}, "404", "gone"},
      {{{"type", "error"}, {"status", "500"}, {"message", "device said no"}},
       "500",
       "device said no"},
      {{{"type", "error"}}, "COMMAND_FAILED", "Command failed"},
      {{{"type", "error"}, {"status", ""}, {"message", ""}}, "COMMAND_FAILED", ""},
      {{{"type", "success"}, {"status", "200"}, {"message", "ok"}, {"requestId", "q"}}, "", ""},
      {json::array({1}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    auto frame = json::parse(ws_helpers::buildCommandReply("id", "device/reboot", c.reply));
    EXPECT_EQ(frame["id"], "id");
    if (*c.code) {
      EXPECT_EQ(frame["type"], "error");
      EXPECT_EQ(frame["payload"]["code"], c.code);
      EXPECT_EQ(frame["payload"]["message"], c.message);
    } else {
      EXPECT_EQ(frame["type"], "response");
      EXPECT_EQ(frame["payload"], c.reply);
    }
  }
}

TEST(WsHelpersTest, FirmwareStateEventCarriesResultOnlyWhenKnown) {
  impl::FirmwareUpdateSessionSnapshot s{"d1",  "r1",       "firmware", "upload", "sending", "",
                                        "50%", "10.0.0.5", "1.2",      "3.4",    "online"};
  EXPECT_EQ(
      ws_helpers::buildFirmwareStateEvent("device/firmware-state/d1", s),
      R"({"id":"","op":"device/firmware-state/d1","payload":{"connectionStatus":"online","deviceId":"d1","firmwareVersion":"1.2","ipAddress":"10.0.0.5","kind":"firmware","message":"50%","phase":"sending","requestId":"r1","stage":"upload","webVersion":"3.4"},"type":"event"})");
  s.result = "success";
  auto frame = json::parse(ws_helpers::buildFirmwareStateEvent("t", s));
  EXPECT_EQ(frame["payload"]["result"], "success");
  EXPECT_EQ(frame["payload"].size(), 11u);
}

TEST(WsHelpersTest, PayloadReaders) {
  auto payload = [](const char* text) {
    return ws_helpers::parsePayload({"", "request", "x", text});
  };
  EXPECT_EQ(payload(""), json::object());
  EXPECT_EQ(payload("null"), json(nullptr));
  EXPECT_EQ(payload("[1]"), json::array({1}));
  EXPECT_EQ(payload("{oops"), json::object());

  json object = {{"deviceId", "d1"}, {"count", 3}};
  EXPECT_EQ(ws_helpers::requireString(object, "deviceId"), "d1");
  EXPECT_EQ(ws_helpers::requireField(object, "count"), 3);
  for (const json& p : {json::array({"deviceId"}), json::object(), json("deviceId")}) {
    try {
      ws_helpers::requireField(p, "deviceId");
      ADD_FAILURE() << p.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "deviceId is required");
    }
  }
  EXPECT_THROW(ws_helpers::requireString(object, "count"), json::type_error);
}

TEST(WsHelpersTest, DeviceNameRequest) {
  auto named = ws_helpers::readDeviceNameRequest({{"deviceName", "Stage left"}}, "deviceName");
  EXPECT_EQ(named.getDeviceName(), "Stage left");
  EXPECT_THROW(ws_helpers::readDeviceNameRequest({{"name", "x"}}, "deviceName"),
               std::invalid_argument);
  EXPECT_THROW(ws_helpers::readDeviceNameRequest(
                   {{"deviceName", "x"}, {"protocol", "carrier-pigeon"}}, "deviceName"),
               std::invalid_argument);
  auto overridden = ws_helpers::readDeviceNameRequest(
      {{"deviceName", "x"}, {"protocol", "carrier-pigeon"}}, "deviceName", "all");
  using org::openapitools::server::model::DeviceNameProtocol;
  EXPECT_EQ(overridden.getProtocol().getValue(), DeviceNameProtocol::eDeviceNameProtocol::ALL);
  EXPECT_TRUE(named.protocolIsSet());
  EXPECT_EQ(named.getProtocol().getValue(), DeviceNameProtocol::eDeviceNameProtocol::ALL);
  auto rdm =
      ws_helpers::readDeviceNameRequest({{"deviceName", "x"}, {"protocol", "rdm"}}, "deviceName");
  EXPECT_EQ(rdm.getProtocol().getValue(), DeviceNameProtocol::eDeviceNameProtocol::RDM);
}

}  // namespace
}  // namespace mx::ws
