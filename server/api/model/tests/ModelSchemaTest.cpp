#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceModelSchemas.h"
#include "ModelSchemaChecks.h"
#include "TolvexModelSchemas.h"

// A record of one member of each numeric kind, to hold the range rules of 32- and 64-bit
// integers and doubles to the same table checks as the real records.
namespace org::openapitools::server::model {

// clang-format off
#define MX_RANGE_PROBE_MEMBERS(required, optional) \
  required(int32_t, Small, small) \
  optional(int64_t, Large, large) \
  optional(double, Ratio, ratio)
// clang-format on

class RangeProbe {
 public:
  RangeProbe() = default;
  MX_MODEL_RECORD(RangeProbe, MX_RANGE_PROBE_MEMBERS)
};

MX_MODEL_JSON_DECLARATIONS(RangeProbe)
MX_MODEL_JSON(RangeProbe, MX_RANGE_PROBE_MEMBERS)

}  // namespace org::openapitools::server::model

namespace mx::test::model {

MX_TEST_MODEL_MEMBERS(RangeProbe, MX_RANGE_PROBE_MEMBERS)

namespace {

const Schema kRangeProbe = record("RangeProbe", {
                                                    required("small", Kind::Int32),
                                                    optional("large", Kind::Int64),
                                                    optional("ratio", Kind::Double),
                                                });

const Binding& bindingOf(const std::string& name) {
  for (const auto* group : {&deviceModelBindings(), &tolvexModelBindings()}) {
    for (const Binding& binding : *group) {
      if (binding.schema->name == name) return binding;
    }
  }
  throw std::logic_error("no binding of " + name);
}

TEST(ModelSchema, EveryDeviceRecordKeepsItsTable) {
  for (const Binding& binding : deviceModelBindings()) checkRecord(binding);
}

TEST(ModelSchema, EveryTolvexRecordKeepsItsTable) {
  for (const Binding& binding : tolvexModelBindings()) checkRecord(binding);
}

TEST(ModelSchema, IntegersAreReadUpToTheEdgesOfTheirRangeAndRefusedBeyond) {
  const Binding probe = bind<api::RangeProbe>(kRangeProbe);
  checkRecord(probe);
  struct Case {
    const char* key;
    json value;
    const char* shown;  // empty: refused with the range text
  };
  const Case cases[] = {
      {"small", 2147483647, "2147483647"},
      {"small", -2147483648LL, "-2147483648"},
      {"small", 2147483648LL, ""},
      {"small", -2147483649LL, ""},
      {"small", 4294967297LL, ""},
      {"small", 2147483647.9, "2147483647"},
      {"small", -2147483648.9, "-2147483648"},
      {"small", 2147483648.0, ""},
      {"small", -1e300, ""},
      {"small", false, "0"},
      {"large", 9223372036854775807LL, "9223372036854775807"},
      {"large", INT64_MIN, "-9223372036854775808"},
      {"large", 9223372036854775808ULL, ""},
      {"large", 18446744073709551615ULL, ""},
      {"large", 9.2e18, "9200000000000000000"},
      {"large", -9.223372036854775808e18, "-9223372036854775808"},
      {"large", 9.223372036854775808e18, ""},
      {"large", -1.9, "-1"},
  };
  for (const Case& c : cases) {
    json input = {{"small", 0}};
    input[c.key] = c.value;
    const Outcome outcome = probe.outcome(input);
    const std::string bits = std::string(c.key) == "small" ? "32" : "64";
    if (*c.shown == '\0') {
      EXPECT_TRUE(outcome == Outcome::jsonError("number out of range for a " + bits +
                                                "-bit integer: " + c.value.dump()))
          << c.value.dump() << ": " << outcome.describe();
    } else {
      ASSERT_TRUE(outcome.ok()) << c.value.dump() << ": " << outcome.describe();
      EXPECT_EQ(outcome.shown[c.key].dump(), c.shown) << c.value.dump();
    }
  }
}

// A DMX address, personality or port index of 1.5 (or true) is the caller's mistake: refused by
// name instead of cut to 1. A float with a whole value still reads.
TEST(ModelSchema, CountingMembersOfDeviceRequestsTakeWholeNumbersOnly) {
  auto address = [](const json& value) {
    api::UpdateDmxStartAddressRequest record;
    from_json(json{{"dmxStartAddress", value}}, record);
    return std::to_string(record.getDmxStartAddress());
  };
  auto personality = [](const json& value) {
    api::UpdateDmxPersonalityRequest record;
    from_json(json{{"dmxPersonality", value}}, record);
    return std::to_string(record.getDmxPersonality());
  };
  auto portIndex = [](const json& value) {
    api::ArtNetPortUpdate record;
    from_json(json{{"index", value}, {"portName", "A"}}, record);
    return std::to_string(record.getIndex());
  };
  auto portUniverse = [](const json& value) {
    api::ArtNetPortUpdate record;
    from_json(json{{"index", 0}, {"universe", value}}, record);
    return std::to_string(record.getUniverse());
  };
  struct Case {
    std::function<std::string(const json&)> read;
    json value;
    std::string result;  // the value read, or the refusal
  };
  const Case cases[] = {
      {address, 1, "1"},
      {address, 512.0, "512"},
      {address, 1.5, "dmxStartAddress must be a whole number"},
      {address, -0.25, "dmxStartAddress must be a whole number"},
      {address, true, "dmxStartAddress must be a whole number"},
      {address, "12", "type must be number, but is string"},
      {address, 1e10, "number out of range for a 32-bit integer: 10000000000.0"},
      {personality, 2, "2"},
      {personality, 2.5, "dmxPersonality must be a whole number"},
      {portIndex, 3, "3"},
      {portIndex, 0.5, "index must be a whole number"},
      {portUniverse, 7.0, "7"},
      {portUniverse, 7.01, "universe must be a whole number"},
      {portUniverse, false, "universe must be a whole number"},
  };
  for (const Case& c : cases) {
    std::string result;
    try {
      result = c.read(c.value);
    } catch (const json::exception& error) {
      const std::string what = error.what();
      result = what.substr(what.find("] ") + 2);
    } catch (const std::invalid_argument& error) {
      result = error.what();
    }
    EXPECT_EQ(result, c.result) << c.value.dump();
  }
}

TEST(ModelSchema, EnumerationsReadAndWriteTheirTextsBothWays) {
  for (const EnumerationBinding& enumeration : deviceEnumerationBindings()) {
    const Schema& schema = *enumeration.schema;
    SCOPED_TRACE(schema.name);
    EXPECT_EQ(enumeration.fresh(), 0);
    for (size_t value = 0; value < schema.texts.size(); ++value) {
      EXPECT_EQ(enumeration.write(static_cast<int>(value)), schema.texts[value]);
      EXPECT_EQ(enumeration.read(schema.texts[value]), static_cast<int>(value));
    }
    EXPECT_EQ(enumeration.write(9), "INVALID_VALUE_OPENAPI_GENERATED");
    for (const json& notText : {json(1), json(nullptr), json::array(), json::object()}) {
      try {
        enumeration.read(notText);
        ADD_FAILURE() << notText.dump() << " read";
      } catch (const std::exception& e) {
        EXPECT_TRUE(outcomeOf(e) == wrongKind("string", notText)) << e.what();
      }
    }
  }
  struct Case {
    size_t enumeration;  // in deviceEnumerationBindings()
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {0, "controller",
       "Unexpected value controller in json cannot be converted to enum of type "
       "NodeType::eNodeType"},
      {0, "", "Unexpected value  in json cannot be converted to enum of type NodeType::eNodeType"},
      {1, "device_discovery",
       "Unexpected value device_discovery in json cannot be converted to enum of type "
       "ActivityLogEntryType::eActivityLogEntryType"},
      {2, "Info",
       "Unexpected value Info in json cannot be converted to enum of type "
       "ActivityLogEntryPriority::eActivityLogEntryPriority"},
      {3, "RDM",
       "Unexpected value RDM in json cannot be converted to enum of type "
       "DeviceNameProtocol::eDeviceNameProtocol"},
      {3, "Art-Net",
       "Unexpected value Art-Net in json cannot be converted to enum of type "
       "DeviceNameProtocol::eDeviceNameProtocol"},
  };
  for (const Case& c : cases) {
    try {
      deviceEnumerationBindings().at(c.enumeration).read(c.text);
      ADD_FAILURE() << c.text << " read";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ModelSchema, TwinsReadAndWriteAsTheirStateRecords) {
  for (const auto& [state, twin] : tolvexTwins()) {
    SCOPED_TRACE(twin.schema->name);
    std::vector<json> inputs = {sample(*state.schema), json::object()};
    for (const auto& [what, input] : swappedSamples(*state.schema)) inputs.push_back(input);
    for (const json& value : nonObjects()) inputs.push_back(value);
    for (const json& input : inputs) {
      const Outcome ofState = state.outcome(input);
      const Outcome ofTwin = twin.outcome(input);
      EXPECT_TRUE(ofTwin == ofState) << input.dump() << ":\n  state " << ofState.describe()
                                     << "\n  twin  " << ofTwin.describe();
    }
  }

  // The port update has no status members; the settings update needs neither name nor type.
  const json port = sample(kTolvexDmxPort);
  EXPECT_EQ(bindingOf("TolvexDmxPortUpdate").read(port).dump(),
            without(without(port, "status"), "deviceCount").dump());
  const json nameOnly = {{"deviceName", "x"}};
  EXPECT_EQ(bindingOf("TolvexDeviceSettingsUpdate").read(nameOnly).dump(), nameOnly.dump());
  EXPECT_TRUE(bindingOf("TolvexDeviceSettings").outcome(nameOnly) ==
              Outcome::jsonError("key 'deviceType' not found"));
}

TEST(ModelSchema, TheTolvexPropertyRequestHoldsOneVlanAndOneMemberPerOperation) {
  const Binding& request = bindingOf("UpdateTolvexProperty");
  EXPECT_EQ(kUpdateTolvexProperty.fields.size(), 21u);
  // "networkVlan" is one VLAN, read by the VLAN's own reader: a list is no VLAN.
  for (const json& list : {json::array(), json::array({sample(kTolvexNetworkVlan)})}) {
    EXPECT_TRUE(request.outcome({{"networkVlan", list}}) ==
                Outcome::jsonError("cannot use at() with array"))
        << list.dump();
  }
  // "networkPorts" is a list of switch ports.
  const json ports = {{"networkPorts", json::array({sample(kTolvexNetworkPort)})}};
  EXPECT_EQ(request.read(ports).dump(), ports.dump());
  // A present false counts as a member.
  EXPECT_EQ(request.read({{"testEmergencyCue", false}}).dump(), R"({"testEmergencyCue":false})");
}

TEST(ModelSchema, RepliesAsTheOperationsSendThem) {
  api::CommandResponse reply;
  EXPECT_EQ(json(reply).dump(), R"({"message":"","requestId":"","status":"","type":""})");
  reply.setType("success");
  reply.setStatus("200");
  reply.setMessage("Command executed successfully");
  reply.setRequestId("r-1");
  reply.setDeviceWillDisconnect(true);
  EXPECT_EQ(json(reply).dump(),
            R"({"deviceWillDisconnect":true,"message":"Command executed successfully",)"
            R"("requestId":"r-1","status":"200","type":"success"})");

  EXPECT_EQ(json(api::_device__deviceId__cues_get_200_response{}).dump(), R"({"cues":[]})");
  EXPECT_EQ(json(api::DeviceDetails{}).dump(), R"({"id":""})");
}

}  // namespace
}  // namespace mx::test::model
