// The device-family settings operation over the fake controller: the order of its checks, the
// member each request dispatches to with its part, the replies, entries and records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "DeviceOperationRows.h"
#include "TolvexOperations.h"

namespace mx::test {
namespace {

using namespace rows;
using Update = model::UpdateTolvexProperty;

// One refusal text is expected in three places: the reply message, the activity entry and the
// failed record.
constexpr const char* kUnsupported = "Device does not support this operation";
// Expected both for a request with no member and for one with two, so the check is on the count
// and not on which members are present.
constexpr const char* kExactlyOne = "Exactly one Tolvex property operation is required";

// The request as its JSON body, read with the request's own reader.
Operation tolvex(json body) {
  // The body is captured by copy because the row calls the operation later, when the caller's
  // temporary JSON is gone. Parsing also happens inside that call, so each run reads a fresh
  // Update.
  return [=](DeviceApiOV& api, const std::string& id) {
    return api.deviceDeviceIdTolvexPost(id, body.get<Update>());
  };
}

// A braced list whose elements are pairs starting with a string becomes a JSON object, so this is
// {"runCue": {"cueNumber": 3}}: one member holding its part.
const json kRunCue = {{"runCue", {{"cueNumber", 3}}}};
const json kCueSettings = {{"cueSettings", {{"fadeOffTime", 20}}}};
const json kIpStatic = {
    {"ipConfig", {{"ipAddress", "10.0.0.40"}, {"subnetMask", "255.0.0.0"}, {"isDhcp", false}}}};

TEST(TolvexPropertyOperation, ChecksAndOutcomes) {
  // The Tolvex link is set along with read-only, so the 403 row cannot be explained by a device
  // that lacks a client.
  const Links readOnly = with([](Links& l) { l.tolvex = l.readOnly = true; });
  // Records are written in the rows as "status: message"; this is the failed record that goes with
  // an unsupported operation.
  const std::string failedUnsupported =
      std::string("failed: Tolvex property update failed: ") + kUnsupported;
  // Activity entries are written as three texts joined by '|': the kind of entry, its title and
  // the detail.
  const std::string rejectedUnsupported =
      std::string("tolvexSettings|Tolvex property update failed|") + kUnsupported;
  // The first rows fix the order of the checks by breaking several at once. The paused row also
  // has Tolvex disabled and a bad id, yet answers 409. The two-member row has an unknown device
  // and Tolvex disabled, yet answers with the member count. The disabled row has a bad id, yet
  // reports the protocol. Swapping two of these checks changes a reply here. The expected part
  // lists status, message, controller calls, activity entries and records, in that order.
  const Row rows[] = {
      {"paused before anything",
       kTolvex,
       tolvex(kRunCue),
       {"409", DeviceApiOV::kPausedMessage, {}, {}, {}},
       {},
       "not-a-uuid",
       false,
       {},
       true},
      {"no member", kTolvex, tolvex(json::object()), {"400", kExactlyOne, {}, {}, {}}},
      {"runCue with saveCue",
       kTolvex,
       tolvex({{"runCue", {{"cueNumber", 1}}}, {"saveCue", {{"cueNumber", 2}}}}),
       {"400", kExactlyOne, {}, {}, {}}},
      {"two members for an unknown device, Tolvex disabled",
       kTolvex,
       tolvex({{"dmxMerge", json::object()}, {"testEmergencyCue", false}}),
       {"400", kExactlyOne, {}, {}, {}},
       {},
       ApiWorld::kUnknownId,
       false},
      {"Tolvex disabled before the id is parsed",
       kTolvex,
       tolvex(kRunCue),
       {"400", "TOLVEX protocol is disabled", {}, {}, {"rejected: TOLVEX protocol is disabled"}},
       {},
       "not-a-uuid",
       false},
      {"id is no UUID",
       kTolvex,
       tolvex(kRunCue),
       {"400", "Invalid uuid", {}, {}, {"rejected: Invalid device ID"}},
       {},
       "not-a-uuid"},
      {"unknown device",
       kTolvex,
       tolvex(kRunCue),
       {"404", "Device not found", {}, {}, {"rejected: Device not found"}},
       {},
       ApiWorld::kUnknownId},
      {"read-only before any info record",
       readOnly,
       tolvex(kRunCue),
       {"403",
        "Device is in read-only mode",
        {},
        {"tolvexSettings|Tolvex property update rejected|Device is in read-only mode"},
        {}}},
      {"settings without a request id",
       kTolvex,
       tolvex({{"settings", {{"deviceName", "Stage"}}}}),
       {"200",
        "Command executed successfully",
        {"setSettings -"},
        {},
        {"requested: Tolvex property update requested",
         "succeeded: Tolvex property update accepted"}},
       {},
       ApiWorld::kId,
       true,
       false},
      {"emergency-cue test true",
       kTolvex,
       tolvex({{"testEmergencyCue", true}}),
       {"200",
        "Command executed successfully",
        {"testEmergencyCue"},
        {},
        {"requested", "succeeded"}}},
      {"emergency-cue test false calls nothing",
       kTolvex,
       tolvex({{"testEmergencyCue", false}}),
       {"400", kUnsupported, {}, {rejectedUnsupported}, {"requested", failedUnsupported}}},
      {"cue settings without a Tolvex client",
       kRdm,
       tolvex(kCueSettings),
       {"400", kUnsupported, {}, {rejectedUnsupported}, {"requested", failedUnsupported}}},
      {"cue settings with a client",
       kTolvex,
       tolvex(kCueSettings),
       {"200",
        "Command executed successfully",
        {"saveCueSettings"},
        {},
        {"requested", "succeeded"}}},
      {"ip change accepted, no succeeded record",
       kTolvex,
       tolvex(kIpStatic),
       {"200",
        "Command executed successfully",
        {"setIpConfig"},
        {},
        {"requested: User requested Tolvex IP address change"}},
       {},
       ApiWorld::kId,
       true,
       true},
      {"ip change failed",
       kTolvex,
       tolvex(kIpStatic),
       {"400",
        "Request already pending",
        {"setIpConfig"},
        {"tolvexIpConfig|Tolvex IP update failed|Request already pending"},
        {"requested", "failed: Tolvex IP address change failed: Request already pending"}},
       {{"setIpConfig", failure(DeviceError::AlreadyPending)}}},
      {"ip change without a Tolvex client",
       kArtNet,
       tolvex(kIpStatic),
       {"400",
        kUnsupported,
        {},
        {rejectedUnsupported},
        {"requested", "failed: Tolvex IP address change failed: device has no Tolvex transport",
         failedUnsupported}}},
      {"pipeline paused error is 409",
       kTolvex,
       tolvex(kRunCue),
       {"409",
        DeviceApiOV::kPausedMessage,
        {"runCue"},
        {std::string("tolvexSettings|Tolvex property update failed|") +
         DeviceApiOV::kPausedMessage},
        {"requested",
         std::string("failed: Tolvex property update failed: ") + DeviceApiOV::kPausedMessage}},
       {{"runCue", failure(DeviceError::PausedForFirmwareUpdate)}}},
      {"other pipeline error is 400",
       kTolvex,
       tolvex(kRunCue),
       {"400",
        "Art-Net request timed out",
        {"runCue"},
        {"tolvexSettings|Tolvex property update failed|Art-Net request timed out"},
        {"requested", "failed"}},
       {{"runCue", failure(ArtNetError::Timeout)}}},
  };
  // The local array hides the namespace of the same name from here on, so the loop walks the table
  // above.
  for (const Row& row : rows) run(row);
}

// Every member reaches its own operation with its part, in a scope named by its action, and
// its records name the member.
TEST(TolvexPropertyOperation, EachMemberReachesItsOperationWithItsPart) {
  // The parts are filled in completely because the loop below compares the JSON that arrives at
  // the controller with the JSON sent, key by key.
  const json networkPort = {{"ptNetPortActive", 1}, {"ptNetPortName", "p1"}, {"ptNetPortRate", 2},
                            {"ptNetPortDuplex", 1}, {"ptNetVlanTag", 4},     {"ptNetPseSupply", 0},
                            {"ptNetPseMode", 1},    {"ptNetPseMaxWatt", 30}};
  const json vlan = {{"ptNetVlanId", 7},        {"ptNetVlanName", "v"},    {"ptNetVlanColor", 2},
                     {"ptNetDhcpServerEn", 0},  {"ptNetDhcpStartIP", "a"}, {"ptNetDhcpEndIP", "b"},
                     {"ptNetDhcpSubMask", "c"}, {"ptNetDhcpGateWay", "d"}, {"ptNetIgmpQueryEn", 1},
                     {"ptNetIgmpSnoopEn", 0}};
  const json igmp = {{"ptNetQueryInterval", 125},   {"ptNetQueryMaxResponse", 10},
                     {"ptNetQueryLastInterval", 1}, {"ptNetQueryLastCount", 2},
                     {"ptNetQueryVersion", 3},      {"ptNetQueryIP", "0.0.0.0"},
                     {"ptNetIgmpSuppressEn", 1}};
  const std::string change = "api.device.property_change";
  // Ties the names of one operation together: the JSON member in the request, the controller
  // method it must reach, the event name of its log scope and the property name in its records.
  struct Case {
    const char* member;
    json part;
    const char* operation;
    std::string action;
    const char* activity;
  } cases[] = {
      {"settings", {{"deviceName", "Stage"}}, "setSettings", change, "settings"},
      {"dmxPorts", json::array({{{"label", "A"}}}), "setDmxPorts", change, "dmx_ports"},
      {"dmxInputs", json::array({{{"label", "In"}}}), "setDmxInputs", change, "dmx_inputs"},
      {"dmxMerge", {{"mergeMode", 2}}, "setDmxMerge", change, "dmx_merge"},
      {"ipConfig", {{"isDhcp", true}}, "setIpConfig", change, "ip_config"},
      {"networkPorts", json::array({networkPort}), "setNetworkPorts", change, "network_ports"},
      {"networkQoS", {{"ptNetQosMode", 1}}, "setNetworkQoS", change, "network_qos"},
      {"networkVlan", vlan, "setNetworkVlan", change, "network_vlan"},
      {"networkIgmp", igmp, "setNetworkIgmp", change, "network_igmp"},
      {"cueSettings", {{"fadeOffTime", 20}}, "saveCueSettings", change, "cue_settings"},
      {"runCue", {{"cueNumber", 3}}, "runCue", "api.device.cue_run", "run_cue"},
      {"saveCue", {{"cueNumber", 4}}, "saveCue", change, "save_cue"},
      {"cueOption", {{"cueNumber", 5}, {"name", "Cue 5"}}, "setCueOption", change, "cue_option"},
      {"loadUserPreset",
       {{"presetNumber", 2}},
       "loadUserPreset",
       "api.device.preset_load",
       "load_user_preset"},
      {"loadFactoryPreset",
       {{"presetIndex", 1}},
       "loadFactoryPreset",
       "api.device.preset_load",
       "load_factory_preset"},
      {"saveUserPreset",
       {{"name", "Show"}, {"presetIndex", 3}},
       "saveUserPreset",
       change,
       "save_user_preset"},
      {"remoteInputs", json::array({{{"index", 1}}}), "setRemoteInputs", change, "remote_inputs"},
      {"remoteInputSettings",
       {{"inputPriority", 2}},
       "setRemoteInputSettings",
       change,
       "remote_input_settings"},
      {"outputPorts", json::array({{{"universe", 9}}}), "setOutputPorts", change, "output_ports"},
      {"emergencyCue", {{"cueNumber", 6}}, "setEmergencyCue", change, "emergency_cue"},
  };
  // The 20 cases plus one make the 21 rows of the table. The one left out is testEmergencyCue,
  // whose part is a plain bool and which has its own rows in ChecksAndOutcomes. A new table row
  // stops the test here until a case is added for it.
  ASSERT_EQ(std::size(cases) + 1, mx::core::tolvexOperations().size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    // A new world for each case keeps the controller's calls and the log lines of earlier members
    // out of the checks below.
    ApiWorld w;
    w.setDevice(kTolvex);
    // The pair of member name and part becomes an object with that single key, which satisfies the
    // rule of exactly one member.
    const Reply reply =
        w.api.deviceDeviceIdTolvexPost(ApiWorld::kId, json{{c.member, c.part}}.get<Update>());
    EXPECT_EQ(reply.getStatus(), "200");
    // The expected request id contains the controller method's name, so it also shows that the
    // reply was built from that method's result.
    EXPECT_EQ(reply.getRequestId(), std::string("id:") + c.operation);
    // Compares the whole call list, so a second call to the controller fails as well as a wrong
    // one.
    ASSERT_EQ(w.controller.operations(), std::vector<std::string>{c.operation});
    // Stops the case here if no part was recorded, since the next line reads the first element.
    ASSERT_EQ(w.controller.parts.size(), 1u);
    // The part has gone from JSON into the request model and back, so a field that is dropped,
    // renamed or added on the way shows up as a difference.
    EXPECT_EQ(w.controller.parts[0], c.part);
    const auto lines = w.lines();
    // Without this, an operation that logs nothing would pass, because the loop below would have
    // no line to check.
    ASSERT_FALSE(lines.empty());
    for (const json& line : lines) {
      // The event and its origin are both the case's action, for example api.device.cue_run for
      // runCue and api.device.property_change for saveCue.
      EXPECT_EQ(line.value("event", ""), c.action);
      EXPECT_EQ(line.value("origin", ""), c.action);
      // The ip change is left out because its request record holds the address texts as metadata
      // and no property name; IpRecordsCarryTheCanonicalIdAndTheAddressTexts checks it instead.
      if (std::string(c.member) != "ipConfig") {
        EXPECT_EQ(line["metadata"].value("property", ""), c.activity);
      }
    }
    // The scope is gone with the operation.
    EXPECT_FALSE(OVLogging::LogContext::fromEffective().event_.has_value());
  }
}

// The ip change's records carry the canonical device id, and the request record the four
// address texts, empty where the part leaves them out.
TEST(TolvexPropertyOperation, IpRecordsCarryTheCanonicalIdAndTheAddressTexts) {
  struct Case {
    const char* name;
    json part;
    Links links;
    json expected;  // the request record's metadata
    // With a Tolvex client the accepted change writes the request record alone. Without one, two
    // failure records follow: the missing transport and the failed property update, which makes 3.
    size_t records;
  } cases[] = {
      {"no gateway",
       {{"ipAddress", "10.0.0.40"}, {"subnetMask", "255.0.0.0"}, {"isDhcp", false}},
       kTolvex,
       {{"targetIp", "10.0.0.40"}, {"subnet", "255.0.0.0"}, {"gateway", ""}, {"isDhcp", "false"}},
       1},
      {"dhcp only",
       {{"isDhcp", true}},
       kTolvex,
       {{"targetIp", ""}, {"subnet", ""}, {"gateway", ""}, {"isDhcp", "true"}},
       1},
      {"nothing, no client",
       json::object(),
       kNoLinks,
       {{"targetIp", ""}, {"subnet", ""}, {"gateway", ""}, {"isDhcp", ""}},
       3},
  };
  // The id is sent in upper case and wrapped in braces, a spelling that must still find the device
  // but must not appear in the records.
  std::string upper = ApiWorld::kId;
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // If the id had no letters, upper-casing would change nothing and the checks on the canonical
  // form would prove little.
  ASSERT_NE(upper, ApiWorld::kId);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiWorld w;
    w.setDevice(c.links);
    (void)w.api.deviceDeviceIdTolvexPost("{" + upper + "}",
                                         json{{"ipConfig", c.part}}.get<Update>());
    const auto lines = w.lines();
    ASSERT_EQ(lines.size(), c.records);
    // Compares the complete metadata object, so an extra key fails too. isDhcp is a text here:
    // "false" when sent as false, but empty when the part leaves it out.
    EXPECT_EQ(lines[0]["metadata"], c.expected);
    EXPECT_EQ(lines[0].value("device_id", ""), ApiWorld::kId);
    // The second record is the transport failure and still carries the canonical id; the third
    // comes from the general failure path and names the property.
    if (c.records == 3) {
      EXPECT_EQ(lines[1].value("device_id", ""), ApiWorld::kId);
      EXPECT_EQ(lines[2]["metadata"].value("property", ""), "ip_config");
    }
  }
}

// The unknown-device record names the member; the settings part's PIN value appears in no
// record and no activity entry, accepted or failed.
TEST(TolvexPropertyOperation, RecordsNameTheMemberNeverItsValues) {
  {
    ApiWorld w;
    w.setDevice(kTolvex);
    (void)w.api.deviceDeviceIdTolvexPost(ApiWorld::kUnknownId, kRunCue.get<Update>());
    // A refusal for an unknown device writes one record, and the next check needs it to exist.
    ASSERT_EQ(w.lines().size(), 1u);
    EXPECT_EQ(w.lines()[0]["metadata"].value("property", ""), "run_cue");
  }
  // The PIN is a distinctive six-digit number, so finding its digits in a text means that the
  // value itself got there.
  const json settings = {{"settings", {{"deviceName", "Stage"}, {"pinNumber", 918273}}}};
  // Both outcomes are run because they write different texts: a succeeded record in one, a failed
  // record and an activity entry in the other.
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed" : "accepted");
    ApiWorld w;
    w.setDevice(kTolvex);
    // Results are keyed by the controller method's name, so the failure applies to the settings
    // call.
    if (fails) w.controller.results["setSettings"] = failure(DeviceError::InvalidParameter);
    const Reply reply = w.api.deviceDeviceIdTolvexPost(ApiWorld::kId, settings.get<Update>());
    EXPECT_EQ(reply.getStatus(), fails ? "400" : "200");
    ASSERT_EQ(w.controller.settings.size(), 1u);
    // The PIN has to arrive at the controller; otherwise its absence from the records could simply
    // mean that it was lost on the way.
    EXPECT_EQ(w.controller.settings[0].getPinNumber(), 918273);
    // One record for the request and one for the outcome, whether it was accepted or failed.
    ASSERT_EQ(w.lines().size(), 2u);
    for (const OVLogging::Record& record : w.log.records()) {
      EXPECT_EQ(record.message.find("918273"), std::string::npos) << record.message;
    }
    // Fixes the number of activity entries first, so that in the failed run the search below
    // really has a text to look at.
    EXPECT_EQ(w.rejections().size(), fails ? 1u : 0u);
    for (const std::string& entry : w.rejections()) {
      EXPECT_EQ(entry.find("918273"), std::string::npos) << entry;
    }
  }
}

// One table names the activity and serves the WebSocket request names.
TEST(TolvexPropertyOperation, TableRowsAreDistinctAndNamed) {
  // Sets drop duplicates, so a name used by two rows leaves its set smaller than the table.
  std::set<std::string> members, activities, suffixes;
  for (const mx::core::TolvexOperation& row : mx::core::tolvexOperations()) {
    members.insert(row.member);
    activities.insert(row.activity);
    suffixes.insert(row.wsSuffix);
    // The two spellings must differ only in the separator: load_user_preset has to give
    // load-user-preset. Renaming one of them without the other fails here.
    std::string dashed = row.activity;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    EXPECT_EQ(dashed, row.wsSuffix);
  }
  // The table's length is held at 21 by the case count in
  // EachMemberReachesItsOperationWithItsPart, so 21 different names here mean that no two rows
  // share one.
  EXPECT_EQ(members.size(), 21u);
  EXPECT_EQ(activities.size(), 21u);
  EXPECT_EQ(suffixes.size(), 21u);
}

}  // namespace
}  // namespace mx::test
