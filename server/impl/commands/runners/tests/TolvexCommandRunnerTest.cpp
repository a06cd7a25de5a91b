/*
 * Checks the Tolvex runner over a queued HTTP hub: a request stays open until the test finishes it
 * by path with a chosen result, so the test decides when and in which order answers arrive. Moving
 * the clock between a call and its answer brings out the deadline rules, and the coordinator
 * reports a timeout when checkTimeouts is called. Results reach the observer and, where the call
 * takes one, a completion callback. The first two tests need no device: they cover the failure
 * texts and the JSON comparison used to judge values.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "StringFunctions.h"
#include "StructuredLogRecords.h"
#include "TolvexCommandRunner.h"
#include "TolvexDevice.h"
#include "TolvexJsonComparison.h"
#include "TolvexManager.h"
#include "TolvexRunnerFixture.h"

namespace {

using mx::test::DeviceWorld;
using mx::test::RecordingObserver;
using mx::test::TestClocks;
using mx::test::TolvexRunnerTest;
using nlohmann::json;
using tolvex::HttpResult;
using tolvex::test::QueuedHttpHub;
using Kind = CommandCheckResult::Kind;
using mx::test::kNodeIp;
using IpUpdate = org::openapitools::server::model::TolvexIpConfigUpdate;

// The body the identify read-back receives; identifyPage(2) gives
// {"code":200,"data":{"IdentifyStatus":2}}.
std::string identifyPage(int status) {
  return R"({"code":200,"data":{"IdentifyStatus":)" + std::to_string(status) + "}}";
}

TEST(TolvexCommandRunnerTexts, HttpFailureAndVerificationResultsByResult) {
  const json expected = {{"deviceName", "A"}};
  struct Row {
    // Kept as an int so that 42, which is no named result, can be cast and reach the "Unknown
    // error" fallback.
    int result;
    const char* failure;
    const char* verification;
    Kind kind;
  };
  // Only results 1 and 2, where the device gave no answer, make a verification partial: the update
  // was sent and may have worked. An answer that is wrong or refused is a Failure, and so is
  // result 0 when it is passed to this function.
  const Row rows[] = {
      {0, "Success", "Success", Kind::Failure},
      {1, "Reboot command failed: Unable to reach the device",
       "Update sent, but verification could not be completed because the device was temporarily "
       "unreachable",
       Kind::PartialSuccess},
      {2, "Reboot command failed: Device response timeout",
       "Update sent, but verification timed out while the device was applying changes",
       Kind::PartialSuccess},
      {3, "Reboot command failed: Invalid response from device",
       "Verification failed: Invalid response from device", Kind::Failure},
      {4, "Reboot command failed: Endpoint not found (device may not support this feature)",
       "Verification failed: Endpoint not found (device may not support this feature)",
       Kind::Failure},
      {5, "Reboot command failed: Authentication required",
       "Verification failed: Authentication required", Kind::Failure},
      {6, "Reboot command failed: Device internal error",
       "Verification failed: Device internal error", Kind::Failure},
      {42, "Reboot command failed: Unknown error", "Verification failed: Unknown error",
       Kind::Failure},
  };
  for (const Row& row : rows) {
    const auto result = HttpResult(row.result);
    EXPECT_EQ(TolvexCommandRunner::httpFailureText(result, "Reboot command"), row.failure);
    const CommandCheckResult check =
        TolvexCommandRunner::verificationFailureResult(result, JsonValue(expected));
    EXPECT_EQ(check.kind, row.kind) << row.result;
    EXPECT_EQ(check.message, row.verification);
    // A partial result carries the expected value on both sides, because nothing was read that
    // could stand as observed. A Failure leaves both null.
    const bool partial = row.kind == Kind::PartialSuccess;
    EXPECT_EQ(check.observedValue.get(), partial ? expected : json()) << row.result;
    EXPECT_EQ(check.expectedValue.get(), partial ? expected : json()) << row.result;
  }
  EXPECT_EQ(TolvexCommandRunner::commandKindName(DevicePropertyType::tolvexLoadFactoryPreset),
            "api.device.preset_load");
  EXPECT_EQ(TolvexCommandRunner::commandKindName(DevicePropertyType::tolvexIpConfig),
            "api.device.property_change");
}

TEST(TolvexJsonComparison, ContainsArrayAndByKey) {
  struct Row {
    const char* expected;
    const char* actual;
    bool contains;
  };
  // `expected` is a pattern for `actual`. Keys it names must be present and match, extra keys are
  // ignored, and null matches whatever is there, at the top or inside an object. So {"a":null}
  // accepts {"a":5}, while a missing "c" fails.
  const Row contains[] = {
      {"null", "[1]", true},
      {R"({"a":1})", R"({"a":1.0,"b":2})", true},  // numbers by value; extras ignored
      {R"({"a":1,"c":3})", R"({"a":1})", false},
      {R"({"a":{"b":[1,2]}})", R"({"a":{"b":[1,2],"c":0}})", true},
      {"[1,2]", "[1,2,3]", false},  // arrays need the same length
      {R"("1")", "1", false},       // a string is never a number
      {"true", "1", false},
      {R"({"a":null})", R"({"a":5})", true},
      {"5", "5", true},
  };
  for (const Row& row : contains) {
    EXPECT_EQ(jsonContains(json::parse(row.expected), json::parse(row.actual)), row.contains)
        << row.expected << " in " << row.actual;
  }
  // Entries are compared by position. In the first row index 0 is {} and is skipped, index 1 needs
  // a = 2 and finds it, and the third actual entry is ignored. Unlike the arrays inside
  // jsonContains, the actual list may be longer, though not shorter.
  const Row arrays[] = {
      {R"([{},{"a":2}])", R"([{"a":9},{"a":2},{"a":3}])", true},  // empty entries skipped
      {R"([null,{"a":2}])", R"([{"a":9},{"a":1}])", false},
      {R"([{"a":1},{"a":2}])", R"([{"a":1}])", false},  // actual shorter
      {R"({"a":1})", R"([{"a":1}])", false},
  };
  for (const Row& row : arrays) {
    EXPECT_EQ(jsonArrayContains(json::parse(row.expected), json::parse(row.actual)), row.contains)
        << row.expected << " in " << row.actual;
  }
  // The list holds a bare 5, which is passed over, and idx 2 twice. Name "B" matches the first idx
  // 2 entry, "C" matches neither. A pattern without the key finds nothing, even though an entry
  // named "A" exists.
  const json vlans = json::parse(R"([5,{"idx":1,"name":"A"},{"idx":2,"name":"B"},{"idx":2}])");
  EXPECT_TRUE(jsonArrayContainsByKey(json::parse(R"({"idx":2,"name":"B"})"), vlans, "idx"));
  EXPECT_FALSE(jsonArrayContainsByKey(json::parse(R"({"idx":2,"name":"C"})"), vlans, "idx"));
  EXPECT_FALSE(jsonArrayContainsByKey(json::parse(R"({"idx":3})"), vlans, "idx"));
  EXPECT_FALSE(jsonArrayContainsByKey(json::parse(R"({"name":"A"})"), vlans, "idx"));
}

TEST_F(TolvexRunnerTest, DeadlinesCoverTheClientLimitAndRequestIdsFollowTheRule) {
  ASSERT_TRUE(runner.rebootDevice(device(), "given"));
  // The limit is changed between two reboots because each command works out its deadline when it
  // starts; the first one keeps the deadline it was given.
  client->setTimeout(5000);
  ASSERT_TRUE(runner.rebootDevice(device(), std::nullopt));
  ASSERT_TRUE(runner.setIpConfig(device(), IpUpdate()));
  ASSERT_EQ(commands.started.size(), 3u);
  // With the 32 s client limit a reboot gets 34 s, 2 s more than a request may take. With a 5 s
  // limit it gets 20 s and not 7, so there is a lower bound; the IP configuration, under the same
  // 5 s limit, gets 10 s.
  EXPECT_EQ(commands.started[0], std::make_pair(std::string("api.device.reboot"), int64_t(34000)));
  EXPECT_EQ(commands.started[1], std::make_pair(std::string("api.device.reboot"), int64_t(20000)));
  EXPECT_EQ(commands.started[2].second, 10000);

  // The request ID is the one given, else the one in the log scope, else a new one. An empty
  // string counts as not given, and setIpConfig, which takes no ID, uses the scope. The scope ends
  // with its block, so the reboot after it gets a new ID of 36 characters, the length of a UUID in
  // text form.
  EXPECT_EQ(commandResultText(runner.factoryResetDevice(device(), "given")), "given");
  {
    OVLogging::ScopedLogContext scope(OVLogging::LogContext().requestId("scoped"));
    EXPECT_EQ(commandResultText(runner.factoryResetDevice(device(), "")), "scoped");
    EXPECT_EQ(commandResultText(runner.setIpConfig(device(), IpUpdate())), "scoped");
  }
  EXPECT_EQ(commandResultText(runner.rebootDevice(device(), std::nullopt)).size(), 36u);

  // A device that can't take these commands is refused through the return value alone. The
  // callback must stay silent, or a caller that handles both would count the refusal twice.
  bool called = false;
  const ResolvedDevice bare = device(false);
  for (const CommandResult& r :
       {runner.identify(bare, 1, "r", [&](const CommandCheckResult&) { called = true; }),
        runner.rebootDevice(bare, "r"), runner.factoryResetDevice(bare, "r"),
        runner.setIpConfig(bare, IpUpdate())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError(DeviceError::Unsupported));
  }
  EXPECT_FALSE(called);
}

TEST_F(TolvexRunnerTest, ALateAnswerFindsOnlyItsOwnCommand) {
  std::vector<std::string> completions;
  const auto record = [&](const CommandCheckResult& r) {
    completions.push_back(std::string(checkKindName(r.kind)) + " " + r.message);
  };
  ASSERT_TRUE(runner.identify(device(), 1, "chain", record));
  // One millisecond past the 34 s deadline. The command ends, but its POST remains open in the hub
  // and can still be answered.
  clocks.advanceMs(34001);
  coordinator.checkTimeouts();
  EXPECT_EQ(completions, std::vector<std::string>{"Timeout Command timed out"});
  // The next attempt of the same request.
  ASSERT_TRUE(runner.identify(device(), 1, "chain", record));
  ASSERT_EQ(hub.openUrls().size(), 2u);
  // Both attempts have the request ID "chain" and the same path, and the older POST is finished
  // first. The answer must be tied to its own command: matched by request ID it would complete the
  // second attempt, which is still waiting.
  finish("/set_identify", HttpResult::Success);  // the first attempt's answer
  EXPECT_EQ(completions.size(), 1u);
  EXPECT_EQ(coordinator.activeCount(), 1u);
  EXPECT_EQ(hub.openUrls().size(), 1u);  // no read-back for the ended attempt
}

TEST_F(TolvexRunnerTest, IdentifyRepeatsUnansweredPostsTwiceOnly) {
  // Has to exist before the command runs, as the retry records are written while the answers come
  // in.
  mx::test::CapturedLogLines log;
  ASSERT_TRUE(runner.identify(device(), 1, "r1", nullptr));
  // The first POST and two repetitions make three. Each retry logs how many were left before it,
  // so 2 and then 1, and the third failure ends the command with its own text, "Unable to reach
  // the device", not with the timeout seen in between.
  finish("/set_identify", HttpResult::Unreachable);
  finish("/set_identify", HttpResult::Timeout);
  finish("/set_identify", HttpResult::Unreachable);
  EXPECT_EQ(lastResult(), "Failure Identify failed: Unable to reach the device");
  EXPECT_EQ(urls(), std::vector<std::string>(3, "POST /set_identify"));
  std::vector<std::string> retries;
  for (const json& r : mx::test::structuredRecords(log, "Tolvex identify attempt failed, retrying"))
    retries.push_back(r["metadata"]["retriesLeft"].get<std::string>());
  EXPECT_EQ(retries, (std::vector<std::string>{"2", "1"}));

  // A missing page is not repeated.
  ASSERT_TRUE(runner.identify(device(), 1, "r2", nullptr));
  finish("/set_identify", HttpResult::NotFound);
  EXPECT_EQ(lastResult(),
            "Failure Identify failed: Endpoint not found (device may not support this feature)");
  // Three POSTs from r1 and a single one from r2: a device that answered "not found" would only
  // answer the same again.
  EXPECT_EQ(hub.size(), 4u);
}

TEST_F(TolvexRunnerTest, AStepStartsOnlyWhileAClientLimitFitsBeforeTheDeadline) {
  // 34 s deadline, 32 s limit: an answer after 3 s leaves no room for another attempt.
  ASSERT_TRUE(runner.identify(device(), 1, "r1", nullptr));
  // A step may use the full client limit: 3 s + 32 s = 35 s, which is past the 34 s deadline, so
  // the repetition isn't started and the timeout is final. Starting it could let the deadline end
  // the command with the POST still open.
  clocks.advanceMs(3000);
  finish("/set_identify", HttpResult::Timeout);
  EXPECT_EQ(lastResult(), "Failure Identify failed: Device response timeout");
  EXPECT_EQ(hub.size(), 1u);

  // Nor for the read-back, which then ends as a failed read-back does.
  ASSERT_TRUE(runner.identify(device(), 0, "r2", nullptr));
  // The deadline counts from the start of r2, so the same 3 s apply again. The POST did succeed,
  // therefore the skipped read-back gives an unverified Success and the posted 0 goes into the
  // cache.
  clocks.advanceMs(3000);
  finish("/set_identify", HttpResult::Success);
  EXPECT_EQ(lastResult(), "Success TOLVEX identify triggered (unverified)");
  EXPECT_EQ(hub.size(), 2u);
  EXPECT_EQ(cachedIdentify(), 0);
}

TEST_F(TolvexRunnerTest, IdentifyReadBackBranches) {
  struct Row {
    uint8_t state;
    HttpResult get;
    int reported;
    const char* result;
    json observed;
    json expected;
    uint8_t cached;
  };
  // A state other than 0 is posted as "2", so state 5 is verified by a reported 2 while the result
  // shows the caller's 5. A reported 1 doesn't confirm state 1, which is why that row is partial
  // though observed and expected are both 1. The cache follows the read-back when 0 was posted and
  // 2 reported; with no read-back it takes the posted value, 2 in the last row.
  const Row rows[] = {
      {5, HttpResult::Success, 2, "Success TOLVEX identify verified", 5, nullptr, 2},
      {0, HttpResult::Success, 2, "PartialSuccess Identify state not confirmed after set", 2, 0, 2},
      {1, HttpResult::Success, 1, "PartialSuccess Identify state not confirmed after set", 1, 1, 2},
      {0, HttpResult::Success, 0, "Success TOLVEX identify verified", 0, nullptr, 0},
      {1, HttpResult::Unreachable, 0, "Success TOLVEX identify triggered (unverified)", 1, nullptr,
       2},
  };
  for (const Row& row : rows) {
    // The hub keeps the requests of earlier rows, so the size before the call is the index of this
    // row's first POST.
    const size_t before = hub.size();
    std::vector<CommandCheckResult> completions;
    ASSERT_TRUE(runner.identify(device(), row.state, std::nullopt,
                                [&](const CommandCheckResult& r) { completions.push_back(r); }));
    const auto post = hub.requests().at(before);
    EXPECT_EQ(post.fields.at(0),
              std::make_pair(std::string("IdentifyStatus"), std::string(row.state ? "2" : "0")));
    finish("/set_identify", HttpResult::Timeout);  // one repetition, then the GET
    finish("/set_identify", HttpResult::Success);
    finish("/Identify.json", row.get, identifyPage(row.reported));
    EXPECT_EQ(lastResult(), row.result) << int(row.state) << " " << row.reported;
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].observedValue.get(), row.observed);
    EXPECT_EQ(completions[0].expectedValue.get(), row.expected);
    EXPECT_EQ(cachedIdentify(), row.cached);  // the unified device's Tolvex record
  }
}

TEST_F(TolvexRunnerTest, RebootAndFactoryResetAnswerFromTheirPost) {
  std::vector<std::string> resets;
  TolvexRunnerCallbacks callbacks;
  // Told only about a reset the device confirmed while its command was still running. The failed
  // r3 and the timed-out r4 must leave this list empty.
  callbacks.onDeviceResetting = [&](const std::string& id) { resets.push_back(id); };
  runner.setCallbacks(callbacks);

  ASSERT_TRUE(runner.rebootDevice(device(), "r1"));
  finish("/Reboot_Device", HttpResult::Success);
  EXPECT_EQ(lastResult(), "Success Update successful");
  EXPECT_EQ(observer.results.back().observedValue.get(), json("Device rebooted successfully"));
  ASSERT_TRUE(runner.rebootDevice(device(), "r2"));
  finish("/Reboot_Device", HttpResult::Unreachable);
  EXPECT_EQ(lastResult(), "Failure Reboot command failed: Unable to reach the device");

  ASSERT_TRUE(runner.factoryResetDevice(device(), "r3"));
  finish("/Reset_Default", HttpResult::DeviceError);
  EXPECT_EQ(lastResult(), "Failure Factory reset command failed: Device internal error");
  ASSERT_TRUE(runner.factoryResetDevice(device(), "r4"));
  clocks.advanceMs(34001);
  coordinator.checkTimeouts();
  EXPECT_TRUE(resets.empty());
  ASSERT_TRUE(runner.factoryResetDevice(device(), "r5"));
  // The path has two open POSTs, r4's and r5's, and the older is finished first. r5 stays active
  // and is completed by the second answer, so the list ends with one entry although two POSTs
  // succeeded.
  finish("/Reset_Default", HttpResult::Success);  // r4's late answer: nothing changes
  EXPECT_EQ(coordinator.activeCount(), 1u);
  finish("/Reset_Default", HttpResult::Success);
  EXPECT_EQ(observer.results.back().observedValue.get(), json("Device factory reset successfully"));
  EXPECT_EQ(resets, std::vector<std::string>{DeviceWorld::kUuidText});
  EXPECT_TRUE(gateway.calls.empty());  // no refresh asked
}

TEST_F(TolvexRunnerTest, IpConfigResultsAndCallbacks) {
  cacheIpConfig({"10.0.0.7", "255.0.0.0", "10.0.0.1", false});
  std::vector<std::string> applied, failed;
  bool takeOver = false;
  TolvexRunnerCallbacks callbacks;
  callbacks.onIpChangeApplied = [&](const std::string& id, const std::string& oldIp,
                                    const std::string& newIp, UnifiedDevice* unified) {
    applied.push_back(id + " " + oldIp + " " + newIp + (unified ? " found" : " gone"));
  };
  // The return value tells the runner whether the caller takes the failure over. `takeOver` is
  // captured by reference, so the loop can set it anew for each row.
  callbacks.onIpChangeFailed = [&](const std::string&, const IpUpdate&, HttpResult result,
                                   const std::string& requestId) {
    failed.push_back(std::to_string(int(result)) + " " + requestId);
    return takeOver;
  };
  runner.setCallbacks(callbacks);

  struct Row {
    int result;
    bool takeOver;
    const char* outcome;
    bool applied;
    bool failed;
  };
  const char* kNoAnswer =
      "PartialSuccess IP configuration sent; the device did not answer (it may have moved to its "
      "new address)";
  // Results 1 and 2 count as applied, since a device that has moved to its new address can no
  // longer answer from the old one. Result 5 calls neither callback. Row 3 is taken over and still
  // ends in the same kind of Failure as the others.
  const Row rows[] = {
      {0, false, "Success Update successful", true, false},
      {1, false, kNoAnswer, true, false},
      {2, false, kNoAnswer, true, false},
      {3, true, "Failure IP configuration update failed: Invalid response from device", false,
       true},
      {4, false,
       "Failure IP configuration update failed: Endpoint not found (device may not support this "
       "feature)",
       false, true},
      {5, true, "Failure IP configuration update failed: Authentication required", false, false},
      {6, false, "Failure IP configuration update failed: Device internal error", false, true},
  };
  for (const Row& row : rows) {
    applied.clear();
    failed.clear();
    gateway.calls.clear();
    takeOver = row.takeOver;
    IpUpdate update;
    update.setIpAddress("10.0.0.8");
    const std::string requestId = "ip-" + std::to_string(row.result);
    // setIpConfig has no request ID parameter, so the ID is passed through the log scope; the
    // failure callback must report that same ID.
    OVLogging::ScopedLogContext scope(OVLogging::LogContext().requestId(requestId));
    ASSERT_TRUE(runner.setIpConfig(device(), update));
    finish("/save_info", HttpResult(row.result));
    EXPECT_EQ(lastResult(), row.outcome) << row.result;
    EXPECT_EQ(coordinator.activeCount(), 0u) << row.result;  // also when taken over
    EXPECT_EQ(applied, row.applied ? std::vector<std::string>{std::string(DeviceWorld::kUuidText) +
                                                              " 10.0.0.7 10.0.0.8 found"}
                                   : std::vector<std::string>{})
        << row.result;
    EXPECT_EQ(failed, row.failed
                          ? std::vector<std::string>{std::to_string(row.result) + " " + requestId}
                          : std::vector<std::string>{})
        << row.result;
    EXPECT_EQ(gateway.calls, (std::vector<std::string>{"pause 10.0.0.7", "resume 10.0.0.7"}))
        << row.result;
  }
  // The first result belongs to the row with result 0, where the observed value is the address
  // that was asked for.
  EXPECT_EQ(observer.results.front().observedValue.get(), json("10.0.0.8"));
}

TEST_F(TolvexRunnerTest, IpConfigSendsTheCachedFieldsTheUpdateLeavesUnset) {
  IpUpdate dhcpOnly;
  dhcpOnly.setIsDhcp(true);
  // Runs before anything is cached, so fields the update leaves out have no stored value to come
  // from, and the gateway goes out as zeros.
  ASSERT_TRUE(runner.setIpConfig(device(), dhcpOnly));  // nothing cached yet
  IpUpdate addressOnly;
  addressOnly.setIpAddress("10.0.0.9");
  // Cached between the two calls so that only the second can draw on it. That update names just
  // the address, so the mask and the address mode have to come from here.
  cacheIpConfig({"10.0.0.7", "255.255.0.0", "", false});
  const CommandResult second = runner.setIpConfig(device(), addressOnly);
  ASSERT_TRUE(second);
  EXPECT_EQ(client->requestId(), commandResultText(second));  // names the node's request log
  const auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Joins the form fields as "key=value " so that a field can be looked for wherever it stands in
  // the request.
  const auto fieldsOf = [](const tolvex::test::QueuedRequest& r) {
    std::string text;
    for (const auto& [key, value] : r.fields) text += key + "=" + value + " ";
    return text;
  };
  EXPECT_NE(fieldsOf(requests[0]).find("gateway=000.000.000.000"), std::string::npos);
  EXPECT_NE(fieldsOf(requests[0]).find("addressmode=0"), std::string::npos);
  EXPECT_NE(fieldsOf(requests[1]).find("netmask=255.255.000.000"), std::string::npos)
      << fieldsOf(requests[1]);
  EXPECT_NE(fieldsOf(requests[1]).find("gateway=000.000.000.000"), std::string::npos);
  EXPECT_NE(fieldsOf(requests[1]).find("addressmode=3"), std::string::npos);
}

}  // namespace
