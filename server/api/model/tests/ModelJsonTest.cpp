/*
 * Checks how the model records turn into JSON and back: which keys are written, which values are
 * converted, which errors a bad input raises and what a failed read leaves behind. Most tests are
 * tables of cases whose callables delay the read or write until a loop runs them, so a throw is
 * caught and reported beside the case's own description. Samples supply complete inputs, and a
 * case changes or drops one key to isolate one rule. Expected JSON is mostly compared as dumped
 * text, because the library's own equality treats 2 and 2.0 as equal. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ModelSamples.h"

namespace mx::test::model {
namespace {

using nlohmann::json;

// Every record writes back what it reads, and a new record writes exactly its required keys.
template <class T>
void expectRecordRules(const char* name) {
  const json sample = Sample<T>::make("");
  // Comparing the dumped texts catches a change of number type, such as a double written as an
  // integer, which comparing the json values would let pass.
  EXPECT_EQ(writeModel(readModel<T>(sample)).dump(), sample.dump()) << name;

  // Keys are collected as a list so that one comparison shows both a required key that is not
  // written and an optional key that is.
  std::vector<std::string> written;
  const json fresh = writeModel(T{});
  for (const auto& [key, value] : fresh.items()) written.push_back(key);
  std::vector<std::string> required = Sample<T>::requiredKeys();
  // The library's default object type iterates in key order, so the expected keys must be sorted
  // the same way. Without this, the order in which the sample lists them would decide the result.
  std::sort(required.begin(), required.end());
  EXPECT_EQ(written, required) << name;
}

TEST(ModelJson, EveryRecordWritesBackWhatItReadsAndANewOneOnlyItsRequiredKeys) {
// The list macro calls this once per record. MEMBERS is accepted because the list passes it, but
// is not used here; #Class turns the type name into the label shown on a failure. A record added
// to the list is therefore covered without a change here, provided it has a Sample with make and
// requiredKeys.
#define MX_EXPECT_RULES(Class, MEMBERS) expectRecordRules<Class>(#Class);
  MX_READABLE_MODELS(MX_EXPECT_RULES)
#undef MX_EXPECT_RULES
}

// The live-data row's keys with their JSON types: a written device must carry every required
// one, so that it reads as a row.
TEST(ModelJson, AWrittenDeviceCarriesTheRowKeysWithTheirJsonTypes) {
  using Kind = json::value_t;
  // The table has 42 rows, 30 of them required. The required flag decides whether a key must
  // appear in a new device or just in a filled one, so making a member optional in the record
  // means changing its row too.
  const struct {
    const char* key;
    Kind kind;
    bool required;
  } keys[] = {
      {"id", Kind::string, true},
      {"stableId", Kind::string, false},
      {"rdmUid", Kind::string, true},
      {"deviceName", Kind::string, true},
      {"rdmDeviceLabel", Kind::string, true},
      {"artnetLongName", Kind::string, true},
      {"ipConfig", Kind::string, true},
      {"dhcpCapable", Kind::boolean, true},
      {"ipAddress", Kind::string, true},
      {"subnetMask", Kind::string, true},
      {"defaultGateway", Kind::string, false},
      {"dmxUniverse", Kind::number_integer, true},
      {"dmxAddress", Kind::number_integer, false},
      {"macAddress", Kind::string, true},
      {"identifying", Kind::boolean, true},
      {"readOnly", Kind::boolean, true},
      {"position", Kind::number_integer, true},
      {"modelDescription", Kind::string, true},
      {"modelId", Kind::string, true},
      {"manufacturerLabel", Kind::string, true},
      {"softwareLabel", Kind::string, true},
      {"productCategory", Kind::string, false},
      {"productDetails", Kind::array, false},
      {"dmxFootprint", Kind::number_integer, false},
      {"dmxPersonalityLabel", Kind::string, true},
      {"dmxPersonalityIndex", Kind::number_float, true},
      {"dmxPersonalityCount", Kind::number_integer, false},
      {"dmxPersonalities", Kind::array, false},
      {"nodeType", Kind::string, true},
      {"ports", Kind::array, true},
      {"sensors", Kind::array, false},
      {"networkInterfaces", Kind::array, true},
      {"primaryInterfaceId", Kind::number_integer, false},
      {"connectionStatus", Kind::string, true},
      {"protocols", Kind::array, true},
      {"limitedRdm", Kind::boolean, false},
      {"lastSeen", Kind::string, true},
      {"lastPolled", Kind::string, true},
      {"updates", Kind::array, true},
      {"isTolvex", Kind::boolean, true},
      {"wrongSubnet", Kind::boolean, true},
      {"tolvexInfo", Kind::object, false},
  };
  // A default-constructed device shows what is written when no setter has run, which is where a
  // required key could go missing.
  const json fresh = writeModel(Device{});
  // The sample goes through the record before its types are checked, so the kinds below are those
  // the writer produces and not those the sample was built with. This matters for integers, where
  // the library keeps signed and unsigned numbers as different kinds.
  const json full = writeModel(readModel<Device>(Sample<Device>::make("")));
  size_t required = 0;
  for (const auto& k : keys) {
    if (k.required) {
      ++required;
      // The assertion has to come before the lookup and has to end the test on failure: both
      // objects are const, and operator[] on a const json with an absent key is undefined
      // behaviour instead of an insertion.
      ASSERT_TRUE(fresh.contains(k.key)) << k.key;
      EXPECT_EQ(fresh[k.key].type(), k.kind) << k.key;
    }
    // Required and optional keys alike are looked up here, so a required key is checked in both
    // objects. Keys of the filled device that are not in the table, such as rdmDeviceMap, are not
    // reported.
    ASSERT_TRUE(full.contains(k.key)) << k.key;
    EXPECT_EQ(full[k.key].type(), k.kind) << k.key;
  }
  // A new device has nothing but the required keys; its lists are written empty.
  EXPECT_EQ(fresh.size(), required);
  // These const lookups rely on the loop having proved that the keys exist. An empty list must
  // come out as [] and not as null or an absent key.
  EXPECT_EQ(fresh["updates"], json::array());
  EXPECT_EQ(fresh["nodeType"], "INVALID_VALUE_OPENAPI_GENERATED");
  // The text tells 0.0 from 0, which a comparison of json values would not. A reader that
  // distinguishes integers from fractions sees a double even for a whole value.
  EXPECT_EQ(fresh["dmxPersonalityIndex"].dump(), "0.0");
}

// The map member is the one to watch, because a JsonMap that held its entries through a shared
// pointer would copy the pointer and not the entries.
TEST(ModelJson, ACopiedDeviceSharesNothing) {
  const Device source = readModel<Device>(Sample<Device>::make(""));
  Device copy = source;
  JsonMap map = copy.getRdmDeviceMap();
  // This edits a copy of a copy: if entries were shared at either step, the change from "Spot" to
  // "Wash" would already reach the source here, before the setter runs.
  map.entries()["7ff0:12c"]["label"] = "Wash";
  copy.setRdmDeviceMap(map);
  // The whole text is compared first, so a change anywhere in the source shows, and the edited
  // entry is then checked by itself.
  EXPECT_EQ(writeModel(source).dump(), Sample<Device>::make("").dump());
  EXPECT_EQ(source.getRdmDeviceMap().entries().at("7ff0:12c")["label"], "Spot");
}

// Wraps a read so that it happens when the loop calls it. Reading while the table is being built
// would throw outside the loop's try block and end the test before the first case. The value is
// captured by copy because the argument is gone by then.
template <class T>
std::function<void()> reading(json value) {
  return [value] { readModel<T>(value); };
}

// The error texts are treated as part of the readers' behaviour. Note the uneven treatment of
// booleans: true is refused for a double here, but is accepted as 1 for an integer in the next
// test.
TEST(ModelJson, ReadFailuresCarryTheJsonLibrarysTexts) {
  struct Case {
    const char* what;
    std::function<void()> read;
    std::string text;
  };
  // These pieces are joined with the tail given in a case. For example, missing + "startedAt' not
  // found" gives "[json.exception.out_of_range.403] key 'startedAt' not found", with the opening
  // quote coming from here and the closing one from the case.
  const std::string missing = "[json.exception.out_of_range.403] key '";
  const std::string kind = "[json.exception.type_error.302] type must be ";
  const std::string notObject = "[json.exception.type_error.304] cannot use at() with ";
  const std::string range =
      "[json.exception.out_of_range.406] number out of range for a 32-bit integer: ";
  const std::string enumeration = " in json cannot be converted to enum of type ";
  // The 32-bit cases sit at the edges: 2147483648 is one above the largest value, -2147483649 one
  // below the smallest, and 4294967297 would silently become 1 if it were cut to 32 bits. Reading
  // 5 as a TolvexNetworkVlan shows that looking for an optional key in a non-object raises
  // nothing; the error comes from the first required key.
  const Case cases[] = {
      {"missing required key", reading<Sensor>(sampleWithout<Sensor>("supportsDetectedRange")),
       missing + "supportsDetectedRange' not found"},
      {"missing required key", reading<TolvexDeviceSettings>({{"deviceName", "a"}}),
       missing + "deviceType' not found"},
      {"missing required key",
       reading<TolvexNetworkVlan>(sampleWithout<TolvexNetworkVlan>("ptNetIgmpSnoopEn")),
       missing + "ptNetIgmpSnoopEn' not found"},
      {"missing required key",
       reading<PropertyUpdateOperation>(sampleWithout<PropertyUpdateOperation>("startedAt")),
       missing + "startedAt' not found"},
      {"missing required list", reading<Device>(sampleWithout<Device>("updates")),
       missing + "updates' not found"},
      {"boolean for a double", reading<Sensor>(sampleWith<Sensor>("currentValue", true)),
       kind + "number, but is boolean"},
      {"boolean for a double", reading<Device>(sampleWith<Device>("dmxPersonalityIndex", true)),
       kind + "number, but is boolean"},
      {"text for an integer", reading<Sensor>(sampleWith<Sensor>("rawCurrentValue", "1")),
       kind + "number, but is string"},
      {"text for an integer",
       reading<TolvexDeviceSettings>(
           {{"deviceName", ""}, {"deviceType", ""}, {"displayTimeout", "2"}}),
       kind + "number, but is string"},
      {"number for a boolean", reading<TolvexIpConfig>({{"isDhcp", 1}}),
       kind + "boolean, but is number"},
      {"number for a boolean", reading<TolvexSummary>({{"hasUpgradeAvailable", 1}}),
       kind + "boolean, but is number"},
      {"number for a text", reading<Port>(sampleWith<Port>("protocol", 6454)),
       kind + "string, but is number"},
      {"object for a list", reading<TolvexInfo>({{"remoteInputs", json::object()}}),
       kind + "array, but is object"},
      {"object for a list", reading<Device>(sampleWith<Device>("ports", json::object())),
       kind + "array, but is object"},
      {"text in a list of numbers",
       reading<TolvexNetworkIgmpGroup>(
           sampleWith<TolvexNetworkIgmpGroup>("gtGroupPorts", json::array({"1"}))),
       kind + "number, but is string"},
      {"bad element of a list of records",
       reading<Device>(sampleWith<Device>("ports", json::array({sampleWithout<Port>("target")}))),
       missing + "target' not found"},
      {"list for a map", reading<Device>(sampleWith<Device>("rdmDeviceMap", json::array())),
       kind + "object, but is array"},
      {"null on an optional text",
       reading<ProtocolStatus>(sampleWith<ProtocolStatus>("lastSeenTimestamp", nullptr)),
       kind + "string, but is null"},
      {"null on an optional integer", reading<TolvexDmxPort>({{"rdm", nullptr}}),
       kind + "number, but is null"},
      {"null on an optional list", reading<Device>(sampleWith<Device>("sensors", nullptr)),
       kind + "array, but is null"},
      {"a list for a record", reading<ProtocolStatus>(json::array()), notObject + "array"},
      {"a text for a record", reading<Device>("device"), notObject + "string"},
      {"an optional key first, then a required one", reading<TolvexNetworkVlan>(5),
       notObject + "number"},
      {"integer above 32 bits", reading<Port>(sampleWith<Port>("index", 4294967297LL)), range},
      {"integer just above", reading<Port>(sampleWith<Port>("index", 2147483648LL)), range},
      {"integer just below", reading<Port>(sampleWith<Port>("universe", -2147483649LL)), range},
      {"large double", reading<TolvexSummary>({{"httpPort", 1e10}}), range},
      {"large negative double", reading<TolvexSummary>({{"httpPort", -1e300}}), range},
      {"unknown node type", reading<NodeType>("Gateway"),
       "Unexpected value Gateway" + enumeration + "NodeType::eNodeType"},
      {"node type differing in case", reading<NodeType>("controller"),
       "Unexpected value controller" + enumeration + "NodeType::eNodeType"},
      {"node type as a number", reading<NodeType>(1), kind + "string, but is number"},
      {"unknown entry type", reading<ActivityLogEntryType>("DISCOVERY"),
       "Unexpected value DISCOVERY" + enumeration + "ActivityLogEntryType::eActivityLogEntryType"},
      {"unknown priority", reading<ActivityLogEntryPriority>("info"),
       "Unexpected value info" + enumeration +
           "ActivityLogEntryPriority::eActivityLogEntryPriority"},
      {"unknown node type inside a device", reading<Device>(sampleWith<Device>("nodeType", "")),
       "Unexpected value " + enumeration + "NodeType::eNodeType"},
  };
  for (const Case& c : cases) {
    try {
      // When the read throws as expected, control leaves for the handler, so the failure below is
      // recorded just for an input that was accepted.
      c.read();
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::exception& e) {
      const std::string what = e.what();
      // A substring is searched for, not the whole text: the out-of-range cases leave off the
      // offending number that follows the colon, and text the library puts around its message does
      // no harm.
      EXPECT_NE(what.find(c.text), std::string::npos) << c.what << ": " << what;
      // Enumeration texts are invalid-argument errors; everything else is the library's own.
      const bool isEnumeration = what.rfind("Unexpected value ", 0) == 0;
      // The kind of error is told from how the text begins, and the class is then checked
      // separately, so the right text thrown as the wrong class still fails. The two classes are
      // unrelated, and the pointer form of the cast gives null on a mismatch instead of throwing.
      EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) != nullptr, isEnumeration) << c.what;
      EXPECT_EQ(dynamic_cast<const json::exception*>(&e) != nullptr, !isEnumeration) << c.what;
    }
  }
}

// Gives the table one callable type for all records: the record type is fixed here and vanishes
// behind the std::function, so cases for different records fit in one array.
template <class T>
std::function<json(const json&)> through() {
  return [](const json& value) { return writeModel(readModel<T>(value)); };
}

// Covers inputs that are accepted although they are not in the form that is written, so each case
// states the conversion a client can rely on. Tightening a reader, for instance to refuse
// fractions for integers, breaks cases here.
TEST(ModelJson, ValuesAsReadAndWrittenBack) {
  struct Case {
    const char* what;
    std::function<json(const json&)> roundTrip;
    json input;
    json expected;  // compared as text, so 2 and 2.0 differ
  };
  const json none = json::object();
  // Puts the largest 32-bit value in one member and the smallest in another, the counterpart of
  // the range errors above: the limits themselves must pass unchanged, and just the values beyond
  // them are refused.
  json limits = sampleWith<Port>("index", 2147483647);
  limits["universe"] = -2147483648LL;
  // Integers drop their fraction without rounding, so 1.9 gives 1, -1.9 gives -1 and 8080.9 gives
  // 8080. A record with no required key never reaches a lookup that fails on a non-object, which
  // is why 5, "x", null and a list read as an empty record. The two frame-rate spellings are
  // separate keys: frameRate belongs to the input, framerate to the port, and the wrong one is
  // ignored like an unknown key.
  const Case cases[] = {
      {"integer from true", through<Sensor>(), sampleWith<Sensor>("rawCurrentValue", true),
       sampleWith<Sensor>("rawCurrentValue", 1)},
      {"integer from false",
       through<TolvexDeviceSettings>(),
       {{"deviceName", ""}, {"deviceType", ""}, {"displayTimeout", false}},
       {{"deviceName", ""}, {"deviceType", ""}, {"displayTimeout", 0}}},
      {"fraction cut toward zero", through<Sensor>(), sampleWith<Sensor>("rawCurrentValue", 1.9),
       sampleWith<Sensor>("rawCurrentValue", 1)},
      {"negative fraction cut toward zero", through<Sensor>(),
       sampleWith<Sensor>("rawCurrentValue", -1.9), sampleWith<Sensor>("rawCurrentValue", -1)},
      {"optional integer from a fraction",
       through<TolvexSummary>(),
       {{"httpPort", 8080.9}},
       {{"httpPort", 8080}}},
      {"optional integer from true",
       through<TolvexSummary>(),
       {{"httpPort", true}},
       {{"httpPort", 1}}},
      {"32-bit limits kept", through<Port>(), limits, limits},
      {"2.0 written for a whole double", through<Device>(),
       sampleWith<Device>("dmxPersonalityIndex", 2),
       sampleWith<Device>("dmxPersonalityIndex", 2.0)},
      {"whole sensor value", through<Sensor>(), sampleWith<Sensor>("currentValue", 3),
       sampleWith<Sensor>("currentValue", 3.0)},
      {"only the required keys",
       through<ProtocolStatus>(),
       {{"protocol", "RDM"}, {"connectionState", "connected"}},
       {{"protocol", "RDM"}, {"connectionState", "connected"}}},
      {"an optional list read empty is written", through<PropertyUpdateOperation>(),
       sampleWith<PropertyUpdateOperation>("failedFields", json::array()),
       sampleWith<PropertyUpdateOperation>("failedFields", json::array())},
      {"an optional list read empty is written",
       through<TolvexZR9NetworkConfig>(),
       {{"ports", json::array()}},
       {{"ports", json::array()}}},
      {"an optional list read empty is written", through<Device>(),
       sampleWith<Device>("productDetails", json::array()),
       sampleWith<Device>("productDetails", json::array())},
      {"an optional map read empty is written", through<Device>(),
       sampleWith<Device>("rdmDeviceMap", json::object()),
       sampleWith<Device>("rdmDeviceMap", json::object())},
      {"every key optional: a number reads as empty", through<ActivityLogEntryMetadata>(), 5, none},
      {"every key optional: a text reads as empty", through<TolvexSummary>(), "x", none},
      {"every key optional: null reads as empty", through<TolvexSummary>(), nullptr, none},
      {"every key optional: a list reads as empty", through<TolvexInfo>(), json::array(), none},
      {"every key optional: a number reads as empty", through<TolvexPreset>(), 1, none},
      {"a record key with null reads as a record with nothing set",
       through<TolvexDeviceSettings>(),
       {{"deviceName", ""}, {"deviceType", ""}, {"zr9", nullptr}},
       {{"deviceName", ""}, {"deviceType", ""}, {"zr9", none}}},
      {"unknown keys ignored", through<TolvexSummary>(), {{"firmware", "1.0"}}, none},
      {"unknown keys ignored", through<Port>(), sampleWith<Port>("portIndex", 3),
       Sample<Port>::make("")},
      {"a code outside its list is kept", through<TolvexDmxPort>(), {{"mode", 9}}, {{"mode", 9}}},
      {"the input's frame-rate key",
       through<TolvexDmxInput>(),
       {{"frameRate", 3}},
       {{"frameRate", 3}}},
      {"the port's frame-rate key differs from the input's",
       through<TolvexDmxInput>(),
       {{"framerate", 3}},
       none},
      {"the port's frame-rate key",
       through<TolvexDmxPort>(),
       {{"framerate", 3}},
       {{"framerate", 3}}},
      {"the invalid node type reads back", through<Device>(),
       sampleWith<Device>("nodeType", "INVALID_VALUE_OPENAPI_GENERATED"),
       sampleWith<Device>("nodeType", "INVALID_VALUE_OPENAPI_GENERATED")},
  };
  for (const Case& c : cases) {
    try {
      // The round trip runs inside the try block, so an input that is wrongly refused is reported
      // with its description and the remaining cases still run.
      EXPECT_EQ(c.roundTrip(c.input).dump(), c.expected.dump()) << c.what;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
  }
}

// A list has two reasons to be written, its flag or its content, while a scalar has just its flag.
// Each callable builds a record through setters, since some of these states, such as a filled list
// with its flag cleared, cannot come from reading JSON.
TEST(ModelJson, OptionalListsAreWrittenWhenSetOrNotEmptyAndScalarsOnlyWhenSet) {
  struct Case {
    const char* what;
    std::function<json()> written;
    json expected;
  };
  const Case cases[] = {
      {"filled list unset again",
       [] {
         // Unsetting clears the flag but keeps the elements, so the list is still written as
         // ["label"]. To get rid of the key, the list must be empty as well as unset.
         PropertyUpdateOperation update;
         update.setSucceededFields({"label"});
         update.unsetSucceededFields();
         return writeModel(update);
       },
       {{"deviceId", ""},
        {"property", ""},
        {"startedAt", ""},
        {"status", ""},
        {"succeededFields", json::array({"label"})}}},
      {"set empty list",
       [] {
         // The reverse case: the list is empty but its flag is set, so the key is written with [].
         TolvexNetworkIgmpGroup group;
         group.setGtGroupPorts({});
         return writeModel(group);
       },
       {{"gtGroupIp", ""}, {"gtGroupPort", 0}, {"gtGroupVID", 0}, {"gtGroupPorts", json::array()}}},
      {"two cues, then unset",
       [] {
         // The same rule holds for a list of records. The two default cues have nothing set, so
         // each is written as {} and the list keeps its length of two.
         TolvexInfo info;
         info.setCues({TolvexCue{}, TolvexCue{}});
         info.unsetCues();
         return writeModel(info);
       },
       {{"cues", json::array({json::object(), json::object()})}}},
      {"only the cue status set",
       [] {
         // Setting one nested record must not bring in its neighbours: lists that are neither set
         // nor filled stay out, and inside the status just the one member that was set appears.
         TolvexInfo info;
         TolvexCueStatus status;
         status.setRunningCueName("Intro");
         info.setCueStatus(status);
         return writeModel(info);
       },
       {{"cueStatus", {{"runningCueName", "Intro"}}}}},
      {"scalar unset after a set",
       [] {
         // Unlike a list, a scalar disappears once it is unset, even though 2 was stored: mode is
         // left out and rdm remains.
         TolvexDmxPort port;
         port.setRdm(1);
         port.setMode(2);
         port.unsetMode();
         return writeModel(port);
       },
       {{"rdm", 1}}},
      {"a flag, not the value, decides",
       [] {
         // Zero is also what the required slotOffset and slotType show without being set, so a
         // writer that skipped zero values would lose the slotLabelId that was set on purpose.
         SlotInfo slot;
         slot.setSlotLabelId(0);
         return writeModel(slot);
       },
       {{"slotOffset", 0}, {"slotType", 0}, {"slotLabelId", 0}}},
      {"entry without optional members",
       [] {
         // The required type was never set, so it appears with the invalid text, while the
         // optional priority is left out altogether.
         ActivityLogEntry entry;
         entry.setId("e1");
         return writeModel(entry);
       },
       {{"deviceId", ""},
        {"id", "e1"},
        {"summary", ""},
        {"timestamp", ""},
        {"type", "INVALID_VALUE_OPENAPI_GENERATED"}}},
      {"entry with every member",
       [] {
         // Filling the entry through its setters must give the same text as the sample. A setter
         // that stored its value without marking the member as set would show here as a missing
         // key.
         ActivityLogEntry entry;
         entry.setId("id text");
         entry.setType(ActivityLogEntryType::eActivityLogEntryType::DEVICE_DISCOVERY);
         entry.setDeviceId("deviceId text");
         entry.setTimestamp("timestamp text");
         entry.setSummary("summary text");
         entry.setDetails("details text");
         entry.setMetadata(
             readModel<ActivityLogEntryMetadata>(Sample<ActivityLogEntryMetadata>::make("")));
         entry.setPriority(ActivityLogEntryPriority::eActivityLogEntryPriority::CRITICAL);
         entry.setSource("source text");
         entry.setRequestId("requestId text");
         return writeModel(entry);
       },
       Sample<ActivityLogEntry>::make("")},
      {"node type outside the table", [] { return json(NodeType(NodeType::eNodeType(42))); },
       "INVALID_VALUE_OPENAPI_GENERATED"},
  };
  // The last case casts 42, which no enumerator has, to the node type: writing it must give the
  // invalid text and must not read past the table of names.
  for (const Case& c : cases) {
    EXPECT_EQ(c.written().dump(), c.expected.dump()) << c.what;
  }
}

// A text's position in its list is the numeric value of its enumerator, so inserting or reordering
// enumerators breaks the mapping and fails here.
TEST(ModelJson, EnumerationTextsAreTheValueNames) {
  struct Case {
    std::function<json(int)> write;
    std::function<int(const json&)> read;
    std::vector<std::string> texts;
  };
  // The wrapper's type is known just inside the generic lambda, so it is captured there and the
  // result takes a plain int, which lets three enumerations share one table. The inner lambda is
  // mutable because setValue changes the captured copy.
  auto writer = [](auto wrapper) {
    return [wrapper](int value) mutable {
      wrapper.setValue(static_cast<decltype(wrapper.getValue())>(value));
      return json(wrapper);
    };
  };
  auto reader = [](auto wrapper) {
    // The captured wrapper lives on between calls and is overwritten by each successful read, so
    // the value returned is that of the latest text.
    return [wrapper](const json& text) mutable {
      from_json(text, wrapper);
      return static_cast<int>(wrapper.getValue());
    };
  };
  const std::string invalid = "INVALID_VALUE_OPENAPI_GENERATED";
  const Case cases[] = {
      {writer(NodeType{}),
       reader(NodeType{}),
       {invalid, "Controller", "ExternalController", "Node", "Fixture", "Switch", "Unknown"}},
      {writer(ActivityLogEntryType{}),
       reader(ActivityLogEntryType{}),
       {invalid, "DEVICE_DISCOVERY", "FIRMWARE_UPDATE", "CONFIGURATION_CHANGE", "LABEL_UPDATE"}},
      {writer(ActivityLogEntryPriority{}),
       reader(ActivityLogEntryPriority{}),
       {invalid, "CRITICAL", "ERROR", "WARNING", "INFO"}},
  };
  for (const Case& c : cases) {
    // Each value is checked in both directions; for NodeType, 5 must write "Switch" and "Switch"
    // must read as 5. Position 0 is included, so the invalid text is itself readable and gives 0
    // without an error.
    for (size_t value = 0; value < c.texts.size(); ++value) {
      EXPECT_EQ(c.write(static_cast<int>(value)), c.texts[value]);
      EXPECT_EQ(c.read(c.texts[value]), static_cast<int>(value)) << c.texts[value];
    }
    // The list's size is the first value past its end, 7 for NodeType and 5 for the other two,
    // which catches a bounds check that is off by one.
    EXPECT_EQ(c.write(static_cast<int>(c.texts.size())), invalid);
  }
  EXPECT_EQ(NodeType().getValue(), NodeType::eNodeType::INVALID_VALUE_OPENAPI_GENERATED);
}

// Reading is not all or nothing for a record: members are filled one after another and stay filled
// when a later one throws. Code that reuses a record after a failed read must expect a mixture of
// old and new values.
TEST(ModelJson, AFailedReadKeepsWhatWasReadBeforeTheFailingKey) {
  // The reader is called directly on a record kept outside the call. A helper that returns the
  // record would return nothing on a throw, and the partly filled state could not be inspected.
  ProtocolStatus status;
  EXPECT_ANY_THROW(from_json(json{{"protocol", "RDM"},
                                  {"connectionState", "connected"},
                                  {"lastSeenTimestamp", 5},
                                  {"signetScope", "stage"}},
                             status));
  EXPECT_EQ(status.getProtocol(), "RDM");
  EXPECT_EQ(status.getConnectionState(), "connected");
  // The failing member's flag stays clear, so a flag is not raised before its value has been
  // converted. The valid signetScope is unset too, because the read stopped before reaching it.
  EXPECT_FALSE(status.lastSeenTimestampIsSet());
  EXPECT_FALSE(status.signetScopeIsSet());

  // A list read that fails leaves the list as it was.
  PropertyUpdateOperation update;
  // The list starts out filled so that three results can be told apart: ["label"] if it was left
  // alone, [] if it was cleared first, and ["ok"] if elements were added in place until 3 failed.
  update.setFailedFields({"label"});
  EXPECT_ANY_THROW(from_json(
      sampleWith<PropertyUpdateOperation>("failedFields", json::array({"ok", 3})), update));
  EXPECT_EQ(update.getFailedFields(), std::vector<std::string>{"label"});
}

}  // namespace
}  // namespace mx::test::model
