#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "WsEnvelope.h"

namespace mx::ws {
namespace {

struct EnvelopeCase {
  const char* frame;
  bool readable;
  const char* id;
  const char* op;
  const char* payload;
};

TEST(WsEnvelopeTest, ParseEnvelopeTable) {
  const EnvelopeCase cases[] = {
      {R"({"type":"request","op":"server/status","id":"a1","payload":{"b":1,"a":2}})", true, "a1",
       "server/status", R"({"a":2,"b":1})"},
      {R"({"type":"request","op":"x","id":7})", true, "", "x", ""},
      {R"({"type":"subscribe","op":"network/live","payload":null})", true, "", "network/live",
       "null"},
      {R"({"type":"request","op":"x","payload":"t","extra":[1]})", true, "", "x", R"("t")"},
      {R"({"type":"request","op":"ü/ä","payload":[1,2]})", true, "", "ü/ä", "[1,2]"},
      {R"([{"type":"request","op":"x"}])", false, "", "", ""},
      {R"({"op":"x"})", false, "", "", ""},
      {R"({"type":"request","op":5})", false, "", "", ""},
      {R"({"type":null,"op":"x"})", false, "", "", ""},
      {"not json", false, "", "", ""},
      {"", false, "", "", ""},
      {R"({"type":"request","op":"x",})", false, "", "", ""},
      {R"({"type":"request",/*c*/"op":"x"})", false, "", "", ""},
      {"\"text\"", false, "", "", ""},
      {R"({"type":"request","op":"x"} trailing)", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto envelope = parseEnvelope(c.frame);
    ASSERT_EQ(envelope.has_value(), c.readable);
    if (!envelope) continue;
    EXPECT_EQ(envelope->id, c.id);
    EXPECT_EQ(envelope->op, c.op);
    EXPECT_EQ(envelope->payload, c.payload);
  }
}

// Deep enough that copying or printing the payload would overflow the stack: no envelope.
// The envelope's own object is a level, so the payload may nest one level less.
TEST(WsEnvelopeTest, AFrameNestedTooDeepIsNoEnvelope) {
  const auto frame = [](size_t depth, char open, std::string_view close) {
    std::string text = R"({"type":"request","op":"x","payload":)";
    text.append(depth, open);
    for (size_t i = 0; i < depth; ++i) text += close;
    return text + "}";
  };
  EXPECT_TRUE(parseEnvelope(frame(255, '[', "]")));
  EXPECT_FALSE(parseEnvelope(frame(256, '[', "]")));
  EXPECT_FALSE(parseEnvelope(frame(100000, '[', "]")));
  std::string objects = R"({"type":"request","op":"x","payload":)";
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(100000, '}') + "}";
  EXPECT_FALSE(parseEnvelope(objects));
}

TEST(WsEnvelopeTest, EnvelopesAreCompactWithSortedKeys) {
  EXPECT_EQ(
      makeErrorEnvelope("i", "o", "BAD_ENVELOPE", "Invalid WS envelope"),
      R"({"id":"i","op":"o","payload":{"code":"BAD_ENVELOPE","message":"Invalid WS envelope"},"type":"error"})");
  EXPECT_EQ(writeEnvelope("", "t", nlohmann::json{{"z", 1}, {"a", "é"}}, "event"),
            "{\"id\":\"\",\"op\":\"t\",\"payload\":{\"a\":\"é\",\"z\":1},\"type\":\"event\"}");
  EXPECT_THROW(writeEnvelope("\xff", "t", nullptr, "event"), nlohmann::json::exception);
}

TEST(WsEnvelopeTest, SplicedPayloadGivesTheSameTextAsABuiltOne) {
  const nlohmann::json payloads[] = {
      nlohmann::json::object(), {{"z", {1, 2}}, {"a", "é\"q"}}, nlohmann::json::array(), nullptr};
  for (const auto& payload : payloads) {
    for (const char* id : {"", "r\"1"}) {
      SCOPED_TRACE(payload.dump() + " id " + id);
      const std::string built = writeEnvelope(id, "network/live", payload, "response");
      EXPECT_EQ(writeEnvelopeAroundPayload(id, "network/live", payload.dump(), "response"), built);
      // Parses back to the same envelope, so a client cannot tell the two apart.
      auto envelope = parseEnvelope(built);
      ASSERT_TRUE(envelope);
      EXPECT_EQ(envelope->payload, payload.dump());
    }
  }
  EXPECT_EQ(periodicPushKey(writeEnvelopeAroundPayload("", "network/live", "{}", "response")),
            "network/live");
  EXPECT_THROW(writeEnvelopeAroundPayload("\xff", "t", "{}", "event"), nlohmann::json::exception);
}

TEST(WsEnvelopeTest, PeriodicPushKeyIsTheOpOfEmptyIdResponses) {
  struct KeyCase {
    std::string frame;
    std::string key;
  };
  const KeyCase cases[] = {
      {writeEnvelope("", "network/live", nlohmann::json::object(), "response"), "network/live"},
      {writeEnvelope("", "server/status", {{"a", 1}}, "response"), "server/status"},
      {writeEnvelope("r1", "server/status", {{"a", 1}}, "response"), ""},
      {writeEnvelope("", "device/update/completed", {{"a", 1}}, "event"), ""},
      {writeEnvelope("", "a\"b", {{"a", 1}}, "response"), ""},
      {"{\"id\":\"\",\"op\":\"", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(periodicPushKey(c.frame), c.key) << c.frame;
}

}  // namespace
}  // namespace mx::ws
