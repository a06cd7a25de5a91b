/*
 * Holds the JSON readers and writers of the live-data records to their schema tables. A binding
 * runs an input through the real code and yields an outcome, the table predicts the same outcome,
 * and further checks pin the exact text or error, so a mistake shared by table and code still
 * shows. The first tests sweep whole lists of bindings; later ones start from a valid sample or
 * the builder's fixture and alter it to reach a single rule. The document and envelope tests
 * compare written text with a committed file, found through the MARLIX_SOURCE_DIR environment
 * variable, which must be set for them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "LiveDataFixture.h"
#include "LiveModelSchemas.h"
#include "ModelSchemaChecks.h"

namespace mx::test::model {
namespace {

// The reference points into the static vector behind liveModelBindings(), so callers may keep it
// for the length of a test. A name that matches no schema throws, which fails the calling test
// with the name in the message.
const Binding& liveBinding(const std::string& name) {
  for (const Binding& binding : liveModelBindings()) {
    if (binding.schema->name == name) return binding;
  }
  throw std::logic_error("no binding of " + name);
}

// The full device record is looked up in the device list, because the live list holds its row
// under the name DeviceSummary and liveBinding("Device") would throw.
const Binding& deviceBinding() {
  for (const Binding& binding : deviceModelBindings()) {
    if (binding.schema->name == "Device") return binding;
  }
  throw std::logic_error("no device binding");
}

// Reads `input` as the table says it must, and shows `key` as `shown` (its written text), or is
// refused with `shown` as the error text.
void expectKeyRead(const Binding& binding, const json& input, const std::string& key,
                   const std::string& shown) {
  // The outcome carries either the record as written back or the error, so a refused input does
  // not throw here. It is compared first with the table's prediction and then with the literal
  // text: for dmxUniverse given as true, both must agree on success and the key must show as 1.
  const Outcome outcome = binding.outcome(input);
  EXPECT_TRUE(outcome == expectRead(*binding.schema, input)) << key << ": " << outcome.describe();
  if (outcome.ok()) {
    // The dumped text is compared because json treats 2 and 2.0 as equal; the text alone tells an
    // integer from a floating number.
    EXPECT_EQ(outcome.shown[key].dump(), shown) << key;
  } else {
    EXPECT_EQ(outcome.text, shown) << key;
  }
}

// A record added to the binding list in the schema header is swept here without a change to this
// test.
TEST(LiveModelSchema, EveryLiveRecordKeepsItsTable) {
  for (const Binding& binding : liveModelBindings()) checkRecord(binding);
}

TEST(LiveModelSchema, EveryReaderTakesItsKeysInItsTablesOrder) {
  // The order matters because a reader stops at the first key that fails, so it decides which
  // error an input with several faults reports. Pointers are listed so that the three binding
  // vectors are not copied.
  for (const auto* group : {&deviceModelBindings(), &tolvexModelBindings(), &liveModelBindings()}) {
    for (const Binding& binding : *group) checkReadOrder(binding);
  }
}

// ---- the device row against the device record ----

TEST(LiveModelSchema, EveryRowKeyIsWrittenByTheDeviceWithTheSameKindAndSplit) {
  // This count changes together with kDeviceSummaryKeys, and so does the row size expected in the
  // next test. It is an assertion, so a wrong count ends the test before the key by key checks.
  ASSERT_EQ(kDeviceSummary.fields.size(), 42u);
  const Binding& device = deviceBinding();
  const json fresh = device.fresh();
  const json full = device.read(sample(kDevice));
  for (const Field& field : kDeviceSummary.fields) {
    SCOPED_TRACE(field.key);
    bool found = false;
    // The search goes through the members of the bound record and not through the device's table.
    // The row's fields are copied from that table, so comparing the two tables would prove
    // nothing.
    for (const MemberInfo& member : device.members) {
      if (member.key != field.key) continue;
      found = true;
      EXPECT_EQ(member.required, field.required) << "requiredness";
    }
    EXPECT_TRUE(found) << "the device record has no such member";
    // A new device writes every required row key, and the filled device every key, in the
    // row's kind.
    EXPECT_EQ(fresh.contains(field.key), field.required);
    // This stops the test when the key is absent, because indexing a const json object with a
    // missing key is undefined behaviour.
    ASSERT_TRUE(full.contains(field.key));
    EXPECT_TRUE(hasKind(field.kind, full[field.key])) << full[field.key].dump();
    if (field.required) {
      EXPECT_TRUE(hasKind(field.kind, fresh[field.key])) << fresh[field.key];
    }
  }
}

TEST(LiveModelSchema, AWrittenDeviceWithItsDetailKeysReadsAsARowThatWritesOnlyRowKeys) {
  json written = deviceBinding().read(sample(kDevice));
  // This key is no row key, so the row must drop it, as it must drop the detail keys asserted
  // below.
  written["problematic"] = true;
  // The two assertions prove that the input really holds detail keys. Without them the loop over
  // the row could pass with nothing to leave out.
  ASSERT_TRUE(written.contains("slots"));
  ASSERT_TRUE(written.contains("rdmDeviceMap"));

  // Reading returns the record as written back, so what is checked is the output of the row's
  // writer after it was given a whole device.
  const json row = liveBinding("DeviceSummary").read(written);
  for (const auto& [key, value] : row.items()) {
    EXPECT_NE(kDeviceSummary.find(key), nullptr) << key << " is no row key";
  }
  // Every row key of the device is kept; the Tolvex block holds no summary key, so it reads as
  // an empty summary.
  EXPECT_EQ(row.size(), 42u);
  EXPECT_EQ(row["tolvexInfo"], json::object());
  EXPECT_EQ(row["sensors"], written["sensors"]);
  // An index written as an integer would still equal 2.0 as json, so the text is compared to prove
  // that the row kept the floating kind.
  EXPECT_EQ(row["dmxPersonalityIndex"].dump(), "2.0");
}

TEST(LiveModelSchema, RowCasesOfPrimaryInterfacePersonalityIndexUpdatesAndNodeType) {
  const Binding& row = liveBinding("DeviceSummary");
  const json base = requiredSample(kDeviceSummary);

  // The getter gives -1 for an interface that was never read, but it is the set flag that keeps
  // the key out of the output.
  api::DeviceSummary summary;
  from_json(base, summary);
  EXPECT_EQ(summary.getPrimaryInterfaceId(), -1);
  EXPECT_FALSE(summary.primaryInterfaceIdIsSet());
  EXPECT_FALSE(row.read(base).contains("primaryInterfaceId"));
  // Zero is a real value here and must be written, so the writer may not take a zero id for an
  // absent one.
  json zero = base;
  zero["primaryInterfaceId"] = 0;
  EXPECT_EQ(row.read(zero)["primaryInterfaceId"].dump(), "0");

  struct Case {
    const char* key;
    json value;
    std::string shown;  // the key as written back, or the error text
  };
  const std::string enumeration =
      "Unexpected value Gateway in json cannot be converted to enum of type NodeType::eNodeType";
  // The cases show how the kinds convert. A floating key takes 2 and writes 2.0 but refuses true,
  // while an integer key takes true as 1 and cuts 12.7 to 12. A list key refuses an object, and
  // the enumeration refuses an unknown text with a message that names the value and the type.
  const Case cases[] = {
      {"dmxPersonalityIndex", 2, "2.0"},
      {"dmxPersonalityIndex", true, "type must be number, but is boolean"},
      {"dmxUniverse", true, "1"},
      {"dmxAddress", 12.7, "12"},
      {"updates", json(json::value_t::discarded), "key 'updates' not found"},
      {"ports", json::object(), "type must be array, but is object"},
      {"nodeType", "Gateway", enumeration},
  };
  for (const Case& c : cases) {
    json input = base;
    // A discarded value cannot come from valid JSON, so it serves as the mark for removing the
    // key. Assigning null instead would test a present key of the wrong kind.
    if (c.value.is_discarded()) {
      input.erase(c.key);
    } else {
      input[c.key] = c.value;
    }
    expectKeyRead(row, input, c.key, c.shown);
  }
  // The enumeration's refusal is an invalid-argument error carrying the text whole.
  json gateway = base;
  gateway["nodeType"] = "Gateway";
  // The reader is called directly here because the type of the exception matters. The json
  // library's own errors do not derive from std::invalid_argument, so one of them would pass this
  // handler and fail the test.
  try {
    api::DeviceSummary refused;
    from_json(gateway, refused);
    ADD_FAILURE() << "Gateway read";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), enumeration);
  }
}

// ---- the builder-shaped document ----

std::string committedText(const std::string& name) {
  // A missing variable or file throws, so that a set-up error is not mistaken for a difference
  // between the written and the committed text.
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  if (source == nullptr) throw std::runtime_error("MARLIX_SOURCE_DIR is not set");
  // Binary mode keeps the bytes as committed; in text mode some platforms translate line endings,
  // which would hide or cause differences.
  std::ifstream in(std::filesystem::path(source) / "server/api/model/tests/data" / name,
                   std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Walks the value depth first and appends a key for each place it occurs, so
// {"a":[{"b":1},{"b":2}]} adds a, b, b. The vector is not cleared first, and the keys inside
// free-form maps are collected too.
void collectKeys(const json& value, std::vector<std::string>& keys) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      keys.push_back(key);
      collectKeys(member, keys);
    }
  } else if (value.is_array()) {
    // Elements have no keys of their own but may hold objects further down.
    for (const json& element : value) collectKeys(element, keys);
  }
}

TEST(LiveModelSchema, TheBuildersDocumentReadsAsLiveDataAndWritesTheCommittedText) {
  const json document = liveDataFixture();
  api::LiveData live;
  from_json(document, live);
  json written;
  to_json(written, live);

  // dump adds no final newline, so one is appended to match the file. Indentation is part of the
  // comparison as well.
  EXPECT_EQ(written.dump(2) + "\n", committedText("live-data-written.json"));

  std::vector<std::string> keys;
  collectKeys(written, keys);
  // The keys come from the whole tree, so a stray key fails the test at whatever depth it was
  // written.
  for (const char* stray : kStrayKeys) {
    EXPECT_EQ(std::count(keys.begin(), keys.end(), stray), 0) << stray;
  }
  for (const char* detail : kDeviceDetailKeys) {
    EXPECT_EQ(std::count(keys.begin(), keys.end(), detail), 0) << detail;
  }
  // The free-form maps keep what they hold, null members included.
  EXPECT_TRUE(written["metadata"]["discovery"]["signet"].contains("scopeNote"));
  EXPECT_EQ(written["metadata"]["discovery"]["signet"]["keySets"][0]["scopes"][1], "foh");
  // Read back, it is the same document.
  api::LiveData again;
  from_json(written, again);
  EXPECT_TRUE(again == live);
  // The size is asserted before devices 0 and 1 are indexed, since a vector does not check its
  // bounds there.
  ASSERT_EQ(live.getDevices().size(), 2u);
  EXPECT_EQ(live.getDevices()[1].getId(), "ext-controller-artnet-10.0.0.7");
  EXPECT_EQ(live.getDevices()[0].getPorts().size(), 1u);

  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string text;
  };
  // One bad part refuses the whole document. The text names the key or the kinds but not the
  // place: a second device without updates reports the same words as a single row would.
  const Case refusals[] = {
      {"devices as an object", [](json& d) { d["devices"] = json::object(); },
       "type must be array, but is object"},
      {"no metadata", [](json& d) { d.erase("metadata"); }, "key 'metadata' not found"},
      {"a settings value of the wrong kind",
       [](json& d) { d["settings"]["hideController"] = "yes"; },
       "type must be boolean, but is string"},
      {"a row of the external controller without updates",
       [](json& d) { d["devices"][1].erase("updates"); }, "key 'updates' not found"},
  };
  for (const Case& c : refusals) {
    // The change is made on a fresh copy, so one case cannot spoil the input of the next.
    json changed = document;
    c.change(changed);
    const Outcome outcome = liveBinding("LiveData").outcome(changed);
    EXPECT_TRUE(outcome == Outcome::jsonError(c.text)) << c.what << ": " << outcome.describe();
  }
}

// ---- optional lists and maps ----

TEST(LiveModelSchema, OptionalListsAndMapsAreWrittenWhenSetOrFilled) {
  // An optional list or map is written when its flag is set or when it has content. The loop below
  // takes the four combinations in turn, and only unset and empty leaves the key out.
  struct Case {
    const char* record;
    const char* key;
    json filled;
  };
  // Nested braces made up of pairs that begin with a text become a json object, so {{"0", "Off"}}
  // is {"0":"Off"}. json::array forces a list where the braces could otherwise be read as an
  // object.
  const Case cases[] = {
      {"LiveData", "groups", json::array({sample(kDeviceGroup)})},
      {"LiveMetadata", "protocolErrors", json::array({sample(kProtocolError)})},
      {"LiveMetadata", "portConflicts", json::array({sample(kPortConflict)})},
      {"LiveMetadata", "tolvexEnumDictionaries", {{"dmxMode", {{"0", "Off"}}}}},
      {"DiscoverySettings", "signet", {{"keySets", json::array({{{"name", "venue"}}})}}},
      {"DeviceSummary", "productDetails", json::array({"IP-65"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record) + "." + c.key);
    const Binding& binding = liveBinding(c.record);
    const json base = requiredSample(*binding.schema);
    // Unset and empty: absent.
    EXPECT_FALSE(binding.read(base).contains(c.key));
    // Read empty: set, and written empty.
    json empty = base;
    // The empty value keeps the kind of the filled one, because an empty object given to a list
    // key would be refused and not read as empty.
    empty[c.key] = c.filled.is_array() ? json::array() : json::object();
    EXPECT_EQ(binding.read(empty)[c.key].dump(), empty[c.key].dump());
    // Unset but filled: still written.
    json filled = base;
    filled[c.key] = c.filled;
    // Clearing the flag leaves the content in place, and content alone is enough for the key to be
    // written.
    EXPECT_EQ(binding.unset(filled, c.key)[c.key].dump(), c.filled.dump());
    // Set empty then unset: absent again.
    EXPECT_FALSE(binding.unset(empty, c.key).contains(c.key));
  }
}

// ---- enumerations and envelopes ----

TEST(LiveModelSchema, ServerStatusIsWrittenAsABareText) {
  // The values 1 to 4 have texts of their own. 0 is the invalid value and 9 names no status; both
  // are written as the invalid text, so writing a bad status does not throw.
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "IDLE"},
      {2, "STARTING"},
      {3, "RESETTING"},
      {4, "RUNNING"},
      {0, "INVALID_VALUE_OPENAPI_GENERATED"},
      {9, "INVALID_VALUE_OPENAPI_GENERATED"},
  };
  for (const auto& [value, text] : cases) {
    api::ServerStatus status;
    status.setValue(static_cast<api::ServerStatus::eServerStatus>(value));
    json written;
    to_json(written, status);
    EXPECT_TRUE(written.is_string()) << value;
    EXPECT_EQ(written, text) << value;
  }
  EXPECT_EQ(api::ServerStatus().getValue(),
            api::ServerStatus::eServerStatus::INVALID_VALUE_OPENAPI_GENERATED);
}

TEST(LiveModelSchema, ProtocolModesReadOnlyTheirThreeTexts) {
  const EnumerationBinding& mode = protocolModeBinding();
  EXPECT_EQ(mode.fresh(), 0);
  // Value to text and back must give the same number, which catches two texts that were swapped on
  // one side only.
  for (int value = 1; value <= 3; ++value) {
    EXPECT_EQ(mode.read(mode.write(value)), value);
  }
  // Writing is lenient where reading is strict: a value with no text of its own still writes the
  // invalid text, which the loop below shows is refused on reading.
  EXPECT_EQ(mode.write(0), "INVALID_VALUE_OPENAPI_GENERATED");
  EXPECT_EQ(mode.write(7), "INVALID_VALUE_OPENAPI_GENERATED");

  // The match is exact in case, so Active is refused although active is read.
  for (const char* text : {"Active", "ACTIVE", "INVALID_VALUE_OPENAPI_GENERATED", ""}) {
    try {
      mode.read(text);
      ADD_FAILURE() << text << " read";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unexpected value ") + text +
                                           " in json cannot be converted to enum of type "
                                           "ProtocolMode::eProtocolMode");
    }
  }
  // A number fails on its kind before any text is compared, so the error is the json library's and
  // not the enumeration's. Catching std::exception lets outcomeOf compare whatever was thrown.
  try {
    mode.read(1);
    ADD_FAILURE() << "1 read";
  } catch (const std::exception& e) {
    EXPECT_TRUE(outcomeOf(e) == Outcome::jsonError("type must be string, but is number"));
  }

  // A default state writes the invalid text, and so cannot be read back.
  const Binding& state = liveBinding("ProtocolModeState");
  const json fresh = state.fresh();
  // The json object sorts its keys, so mode comes before name although the table lists name first.
  EXPECT_EQ(fresh.dump(), R"({"mode":"INVALID_VALUE_OPENAPI_GENERATED","name":""})");
  EXPECT_TRUE(state.outcome(fresh) ==
              Outcome::invalid("Unexpected value INVALID_VALUE_OPENAPI_GENERATED in json cannot be "
                               "converted to enum of type ProtocolMode::eProtocolMode"));
}

TEST(LiveModelSchema, EnvelopesAsTheOperationsSendThem) {
  // The same json value is reused for the writes below, so a writer has to replace what it holds.
  // A key left from an earlier response would break the exact texts.
  json written;
  to_json(written, api::LiveDataResponse());
  EXPECT_EQ(written.dump(), "{}");

  api::LiveDataResponse idle;
  idle.setStatus(api::ServerStatus::eServerStatus::IDLE);
  idle.setSessionId("5f0c");
  to_json(written, idle);
  EXPECT_EQ(written.dump(), R"({"sessionId":"5f0c","status":"IDLE"})");

  // The copy keeps the session id and changes the status; only the data is added to it.
  api::LiveDataResponse running = idle;
  running.setStatus(api::ServerStatus::eServerStatus::RUNNING);
  api::LiveData data;
  from_json(liveDataFixture(), data);
  running.setData(data);
  to_json(written, running);
  EXPECT_EQ(written["status"], "RUNNING");
  // Dumping the inner value starts its indentation at zero, so the document inside the envelope
  // can be compared with the same file as the document alone.
  EXPECT_EQ(written["data"].dump(2) + "\n", committedText("live-data-written.json"));

  to_json(written, api::MessageStatusResponse());
  EXPECT_EQ(written.dump(), R"({"message":"","status":""})");

  // The builder's list writers.
  std::vector<api::HostNetworkInterface> interfaces(2);
  // The two default interfaces show the kinds side by side: devicesFound is floating and writes
  // 0.0, index is an integer and writes 0.
  to_json(written, interfaces);
  ASSERT_TRUE(written.is_array());
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["devicesFound"].dump(), "0.0");
  EXPECT_EQ(written[0]["index"].dump(), "0");
  // An empty list must be written as [], replacing the two interfaces that the value still holds.
  to_json(written, std::vector<api::ProtocolError>());
  EXPECT_EQ(written.dump(), "[]");
}

// ---- kinds that differ by width ----

TEST(LiveModelSchema, IntegerAndFloatingMembersByWidth) {
  struct Case {
    const char* record;
    const char* key;
    json value;
    std::string shown;  // the key as written back, or the error text
  };
  // The 64-bit key refuses true and a number beyond its range, while the 32-bit keys take true as
  // 1 and cut 2.9 to 2. 4294967297.9 becomes 4294967297, one more than 2 to the power 32, which
  // would be lost if the value passed through 32 bits. Floating keys keep the fraction and the
  // size, and write 120 as 120.0.
  const Case cases[] = {
      {"ExternalControllerProtocolStatus", "lastSeenMsAgo", true,
       "type must be number, but is boolean"},
      {"ExternalControllerProtocolStatus", "lastSeenMsAgo", 1e300,
       "number out of range for a 64-bit integer: 1e+300"},
      {"ExternalControllerProtocolStatus", "lastSeenMsAgo", 4294967297.9, "4294967297"},
      {"SensorPollingSettings", "intervalSeconds", true, "1"},
      {"PortConflict", "port", true, "1"},
      {"PortConflict", "port", "6454", "type must be number, but is string"},
      {"RdmDeviceChain", "portIndex", 1.7, "1.7"},
      {"RdmDeviceChain", "portIndex", 1e300, "1e+300"},
      {"RdmDeviceChain", "portIndex", true, "type must be number, but is boolean"},
      {"RdmDeviceChain", "portIndex", "1", "type must be number, but is string"},
      {"DeviceGroup", "presentCount", 2.9, "2"},
      {"DeviceGroup", "presentCount", true, "1"},
      {"HostNetworkInterface", "devicesFound", 3, "3.0"},
      {"HostNetworkInterface", "isEnabled", 1, "type must be boolean, but is number"},
      {"ClientSettings", "horizontalSpacing", 120, "120.0"},
      {"ClientSettings", "skipMainMenu", "yes", "type must be boolean, but is string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record) + "." + c.key + " = " + c.value.dump());
    const Binding& binding = liveBinding(c.record);
    // Starting from the required keys leaves the key under test as the one thing that can be
    // refused; an optional key is added by the assignment.
    json input = requiredSample(*binding.schema);
    input[c.key] = c.value;
    expectKeyRead(binding, input, c.key, c.shown);
  }
  // The chain has no writer: its getter keeps the double.
  api::RdmDeviceChain chain;
  from_json(json{{"artnetDeviceId", "n"}, {"portIndex", 1.7}, {"rdmDeviceIds", json::array()}},
            chain);
  EXPECT_DOUBLE_EQ(chain.getPortIndex(), 1.7);
}

TEST(LiveModelSchema, MetadataAndSettingsCasesOfTheirOwn) {
  // A default metadata record writes its four required keys only.
  EXPECT_EQ(api::makeLiveMetadataJson(api::LiveMetadata()).dump(),
            R"({"discovery":{"startupDurationSeconds":0},"isValidGraph":false,)"
            R"("protocolModes":[],"protocols":[]})");
  // An error added without its flag is written.
  api::LiveMetadata metadata;
  // Unsetting clears the flag but not the list, so the one error still reaches the output.
  metadata.setProtocolErrors({api::ProtocolError()});
  metadata.unsetProtocolErrors();
  EXPECT_TRUE(api::makeLiveMetadataJson(metadata).contains("protocolErrors"));

  // The free-form map has three cases: absent stays absent, an empty object is kept as {}, and a
  // list is refused because the key must hold an object.
  const Binding& discovery = liveBinding("DiscoverySettings");
  EXPECT_EQ(discovery.read({{"startupDurationSeconds", 60}}).dump(),
            R"({"startupDurationSeconds":60})");
  EXPECT_EQ(discovery.read({{"startupDurationSeconds", 60}, {"signet", json::object()}}).dump(),
            R"({"signet":{},"startupDurationSeconds":60})");
  EXPECT_TRUE(discovery.outcome({{"startupDurationSeconds", 60}, {"signet", json::array()}}) ==
              Outcome::jsonError("type must be object, but is array"));

  // The members read before a failing key keep their values.
  api::ExternalControllersStatus controllers;
  // The reader fills the object in place and does not roll back. hasAny and artNet are read before
  // the missing llrp throws, so a caller must not take an object for unchanged after a failed
  // read.
  EXPECT_THROW(
      from_json(json{{"hasAny", true}, {"artNet", sample(kExternalControllerProtocolStatus)}},
                controllers),
      json::out_of_range);
  EXPECT_TRUE(controllers.getHasAny());
  // The number needs more than 32 bits, so it also proves that the nested record was read at full
  // width.
  EXPECT_EQ(controllers.getArtNet().getLastSeenMsAgo(), int64_t{4294967297});
  EXPECT_TRUE(
      liveBinding("ExternalControllersStatus")
          .outcome({{"hasAny", true}, {"artNet", sample(kExternalControllerProtocolStatus)}}) ==
      Outcome::jsonError("key 'llrp' not found"));

  // A group without its stored list fails on it, although the colour is there.
  json group = sample(kDeviceGroup);
  group.erase("stableDeviceIds");
  EXPECT_TRUE(liveBinding("DeviceGroup").outcome(group) ==
              Outcome::jsonError("key 'stableDeviceIds' not found"));
  // An error list whose element lacks its time fails as a whole.
  json errors = requiredSample(kLiveMetadata);
  // The error names the missing key of the element and neither the list nor the index, and one bad
  // element refuses the whole metadata record.
  errors["protocolErrors"] = json::array({without(sample(kProtocolError), "timestamp")});
  EXPECT_TRUE(liveBinding("LiveMetadata").outcome(errors) ==
              Outcome::jsonError("key 'timestamp' not found"));
}

}  // namespace
}  // namespace mx::test::model
