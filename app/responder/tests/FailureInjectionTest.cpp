// Failure rules: reading a rule, target names, replacement, counts and the one-step take of
// the RDM-over-Art-Net path.

#include <gtest/gtest.h>

#include "FailureInjection.h"

namespace {

FailureInjectionRule parsed(const std::string& body) {
  auto result = parseFailureInjectionRule(body);
  if (auto* error = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << body << ": " << *error;
    return {};
  }
  return std::get<FailureInjectionRule>(result);
}

TEST(FailureInjection, RuleBodiesAndTheirRefusals) {
  struct Row {
    const char* body;
    const char* error;
  };
  const char* badMode =
      "Invalid mode; expected no_response|no_response_after_state|http_error|http_timeout|"
      "ack_no_change";
  for (const Row& row : {
           Row{"{", "Invalid JSON body"},
           Row{"{\"target\":\"rdm:0x0060\"} // note", "Invalid JSON body"},
           Row{"[]", "Required string fields: target, mode"},
           Row{R"({"target":"rdm:0x0060"})", "Required string fields: target, mode"},
           Row{R"({"target":5,"mode":"no_response"})", "Required string fields: target, mode"},
           Row{R"({"target":"x","mode":"No_Response"})", badMode},
           // Modes no path can apply are refused instead of being used up without effect.
           Row{R"({"target":"x","mode":"nack","nack_reason":6})", badMode},
           Row{R"({"target":"x","mode":"delayed_change"})", badMode},
       }) {
    auto result = parseFailureInjectionRule(row.body);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << row.body;
    EXPECT_EQ(std::get<std::string>(result), row.error) << row.body;
  }

  struct Value {
    const char* body;
    int32_t count;
    uint32_t delay;
    uint8_t reason;
  };
  for (const Value& row : {
           Value{R"({"target":"x","mode":"http_timeout"})", 1, 0, 0},
           Value{R"({"target":"x","mode":"http_timeout","count":0})", 1, 0, 0},
           Value{R"({"target":"x","mode":"http_timeout","count":3,"delay_ms":250})", 3, 250, 0},
           Value{R"({"target":"x","mode":"http_timeout","count":-2,"delay_ms":2.5})", 1, 0, 0},
           Value{R"({"target":"x","mode":"http_timeout","count":2.5,"delay_ms":"7"})", 1, 0, 0},
           Value{R"({"target":"x","mode":"http_error","nack_reason":262})", 1, 0, 6},
       }) {
    const FailureInjectionRule rule = parsed(row.body);
    EXPECT_EQ(rule.count, row.count) << row.body;
    EXPECT_EQ(rule.delayMs, row.delay) << row.body;
    EXPECT_EQ(rule.nackReason, row.reason) << row.body;
  }
}

TEST(FailureInjection, TargetsAreNormalisedOnlyForExactParameterNames) {
  EXPECT_EQ(normalizeFailureTarget("rdm:DMX_START_ADDRESS"), "rdm:0x00F0");
  EXPECT_EQ(normalizeFailureTarget("rdm:FTC_TRANSFER_DOWNLOAD"), "rdm:0x1205");
  EXPECT_EQ(normalizeFailureTarget("rdm:dmx_start_address"), "rdm:dmx_start_address");
  EXPECT_EQ(normalizeFailureTarget("rdm:0x00f0"), "rdm:0x00f0");
  EXPECT_EQ(normalizeFailureTarget("rdm:0XDEVICE_INFO"), "rdm:0XDEVICE_INFO");
  EXPECT_EQ(normalizeFailureTarget("tolvex:index.json"), "tolvex:index.json");
  EXPECT_EQ(parsed(R"({"target":"rdm:DEVICE_LABEL","mode":"no_response"})").target, "rdm:0x0082");
  EXPECT_EQ(rdmFailureTarget(0x00F0), "rdm:0x00F0");
}

TEST(FailureInjection, AddReplacesInPlaceAndCountsRunOut) {
  FailureInjectionStore store;
  store.add({"rdm:0x0060", FailureMode::NoResponse, 0, 1, 0});
  store.add({"rdm:0x00F0", FailureMode::NoResponse, 0, 1, 0});
  store.add({"rdm:0x0060", FailureMode::HttpTimeout, 0, 3, 40});
  ASSERT_EQ(store.rules().size(), 2u);
  EXPECT_EQ(store.rules()[0].mode, FailureMode::HttpTimeout);
  EXPECT_EQ(store.rules()[0].delayMs, 40u);

  for (int32_t left : {3, 2, 1}) {
    auto taken = store.consume("rdm:0x0060");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->count, left);
  }
  EXPECT_FALSE(store.consume("rdm:0x0060"));
  EXPECT_FALSE(store.consume("rdm:0x00f0"));  // targets compare byte for byte
  EXPECT_EQ(store.rules().size(), 1u);
  store.clear();
  EXPECT_TRUE(store.rules().empty());
}

TEST(FailureInjection, AnAckNoChangeRuleWaitsForASet) {
  FailureInjectionStore store;
  store.add({"rdm:0x00F0", FailureMode::AckNoChange, 0, 1, 0});
  EXPECT_FALSE(store.takeFor("rdm:0x00F0", false));
  EXPECT_FALSE(store.takeFor("rdm:0x00F0", false));
  auto taken = store.takeFor("rdm:0x00F0", true);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->mode, FailureMode::AckNoChange);
  EXPECT_TRUE(store.rules().empty());

  store.add({"rdm:0x00F0", FailureMode::NoResponse, 0, 1, 0});
  EXPECT_TRUE(store.takeFor("rdm:0x00F0", false));
}

}  // namespace
