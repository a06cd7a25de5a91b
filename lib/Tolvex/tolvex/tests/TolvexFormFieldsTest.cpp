/*
 * Checks the way from records to what is sent to a node: records become JSON through the to_json
 * writers or name and value pairs through the form functions, which end with EndFlag. Most form
 * checks compare the whole ordered list or look a single name up with valueOf. Further tests cover
 * the device type comparison, the option table and its JSON catalogue. The last test closes the
 * loop by writing records, wrapping them as pages and reading them back with TolvexJsonParser, so
 * writer and parser have to agree on names and defaults.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TolvexDeviceType.h"
#include "TolvexFormFields.h"
#include "TolvexJsonParser.h"
#include "TolvexRecordWriters.h"

namespace {

using nlohmann::json;
using tolvex::FormFields;

// Keeps the order and any duplicates, so a comparison with the result checks the order of the
// fields too.
std::vector<std::string> names(const FormFields& fields) {
  std::vector<std::string> out;
  for (const auto& pair : fields) out.push_back(pair.first);
  return out;
}

// Returns a pointer into the given list, or null if the name is absent; a field that is present
// but empty gives a pointer to an empty string. With a temporary list the pointer may only be
// dereferenced within the same statement, as the checks below do. Of duplicates the first one
// counts.
const std::string* valueOf(const FormFields& fields, const std::string& name) {
  for (const auto& pair : fields) {
    if (pair.first == name) return &pair.second;
  }
  return nullptr;
}

TEST(TolvexFormFields, CueFieldsInTheWritersSortedOrder) {
  tolvex::Cue cue;
  cue.number = 3;
  cue.name = "Intro";
  cue.fadeTime = 10;
  cue.linkCue = 4;
  // Filled with a non-zero value to show that the DMX slots add no field to the form. EndFlag
  // comes last in the list, outside the sorting, or it would stand before Name.
  cue.dmxData.fill(9);
  EXPECT_EQ(tolvex::toFormFields(cue), (FormFields{{"Name", "Intro"},
                                                   {"fadeTime", "10"},
                                                   {"holdTime", "0"},
                                                   {"idx", "3"},
                                                   {"linkCue", "4"},
                                                   {"EndFlag", "1"}}));
}

TEST(TolvexFormFields, OptionalAndWriteOnlyMembers) {
  tolvex::DmxInput input;
  input.source = 2;
  // Setting the source of an input has no effect on its form, while the same member of a port is
  // written as ptSource.
  EXPECT_EQ(valueOf(tolvex::toFormFields(input), "ptSource"), nullptr);
  tolvex::DmxPort port;
  port.source = 2;
  port.status = 5;
  const FormFields portFields = tolvex::toFormFields(port);
  ASSERT_NE(valueOf(portFields, "ptSource"), nullptr);
  EXPECT_EQ(*valueOf(portFields, "ptSource"), "2");
  EXPECT_EQ(portFields.size(), 22u) << "21 members and EndFlag, no status";

  tolvex::NetworkVlan vlan;
  // An optional member without a value leaves its field out altogether; it is not sent as empty or
  // 0. Once set, it has to be the first field.
  EXPECT_EQ(valueOf(tolvex::toFormFields(vlan), "idx"), nullptr);
  vlan.idx = 3;
  EXPECT_EQ(tolvex::toFormFields(vlan).front(), (std::pair<std::string, std::string>{"idx", "3"}));

  tolvex::NetworkIgmp igmp;
  EXPECT_EQ(valueOf(tolvex::toFormFields(igmp), "ptNetIgmpAutoConfig"), nullptr);
  igmp.autoConfig = 1;
  EXPECT_EQ(tolvex::toFormFields(igmp).front(),
            (std::pair<std::string, std::string>{"ptNetIgmpAutoConfig", "1"}));

  EXPECT_EQ(tolvex::toFormFields(tolvex::NetworkQoS{2}),
            (FormFields{{"ptNetQosMode", "2"}, {"EndFlag", "1"}}));
  EXPECT_EQ(tolvex::toFormFields(tolvex::RemoteInputSettings{7}),
            (FormFields{{"rmInputPriority", "7"}, {"EndFlag", "1"}}));
}

TEST(TolvexFormFields, TextsGoUnchanged) {
  // The form keeps the raw text, with no percent or plus encoding at this stage. The empty name
  // checks that the field is still there, since valueOf would return null if it had been left out.
  for (const std::string name : {"A&B", "x=y", "100%", "a+b", "two words", "Bühne ☀", ""}) {
    tolvex::Cue cue;
    cue.name = name;
    EXPECT_EQ(*valueOf(tolvex::toFormFields(cue), "Name"), name);
    tolvex::DmxPort port;
    port.label = name;
    EXPECT_EQ(*valueOf(tolvex::toFormFields(port), "ptLabel"), name);
  }
}

TEST(TolvexFormFields, GenericWalkOverMemberKinds) {
  // One member of each JSON kind. Booleans, nulls, arrays and objects are expected to vanish from
  // the form, leaving only numbers and texts.
  const json object = {{"a", 2.5},           {"b", true},           {"c", nullptr},
                       {"d", json::array()}, {"e", json::object()}, {"f", -12},
                       {"g", 4294967295u},   {"h", "text"}};
  // Fractions are written with six decimals, and integers pass through a signed 32-bit value:
  // 4294967295 is 2^32 - 1 and so comes out as -1.
  EXPECT_EQ(
      tolvex::formFieldsOfObject(object),
      (FormFields{{"a", "2.500000"}, {"f", "-12"}, {"g", "-1"}, {"h", "text"}, {"EndFlag", "1"}}));
  EXPECT_EQ(tolvex::formFieldsOfObject(json::object()), (FormFields{{"EndFlag", "1"}}));
  // Upper-case names sort before lower-case ones.
  EXPECT_EQ(names(tolvex::formFieldsOfObject({{"b", 1}, {"B", 1}, {"a", 1}})),
            (std::vector<std::string>{"B", "a", "b", "EndFlag"}));
}

TEST(TolvexFormFields, IpConfigurationZeroFilled) {
  // The empty gateway becomes four zero groups here, while the empty netmask in the next case
  // stays empty. The last member picks the address mode: false gives 3, true gives 0.
  EXPECT_EQ(tolvex::ipConfigFormFields({"192.168.1.5", "255.255.255.0", "", false}),
            (FormFields{{"ipaddress", "192.168.001.005"},
                        {"netmask", "255.255.255.000"},
                        {"gateway", "000.000.000.000"},
                        {"addressmode", "3"},
                        {"EndFlag", "1"}}));
  const FormFields dhcp = tolvex::ipConfigFormFields({"10.0.0.2", "", "10.0.0.1", true});
  EXPECT_EQ(*valueOf(dhcp, "netmask"), "");
  EXPECT_EQ(*valueOf(dhcp, "gateway"), "010.000.000.001");
  EXPECT_EQ(*valueOf(dhcp, "addressmode"), "0");

  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"192.168.1", "192.168.1"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"256.1.1.1", "256.1.1.1"},
      {"1..2.3", "1..2.3"},
      {"0001.2.3.4", "0001.2.3.4"},
      {"a.b.c.d", "a.b.c.d"},
      {"", ""},
      {"1.2.3.4.", "1.2.3.4."},
      {".1.2.3", ".1.2.3"},
      {"01.2.3.4", "001.002.003.004"},
      {"255.255.255.255", "255.255.255.255"},
      {"1.2.3.+4", "1.2.3.+4"},
      {"0.0.0.0", "000.000.000.000"},
  };
  for (const Case& c : cases) EXPECT_EQ(tolvex::zeroPadIpv4(c.in), c.out) << c.in;
}

TEST(TolvexFormFields, RemoteInputBothActionShapes) {
  tolvex::RemoteInput input;
  input.index = 0;
  input.actionSendValue = 7;
  input.actionSendLevel = 50;
  input.sourceAddress = 300;
  input.sourcePortNum = 9;
  input.sourceUniverse = 9;
  // This order is the function's own and not sorted: rmActionEvent stands before rmActCueNum.
  // There is no field for the common sourceUniverse, although it is set; the Art-Net and sACN
  // universes have one each.
  EXPECT_EQ(names(tolvex::remoteInputFormFields(input)),
            (std::vector<std::string>{
                "idx", "rmActionEvent", "rmActCueNum", "rmActCueMode", "rmActSendValue",
                "rmActPresetNum", "rmActUserPresetNum", "rmTriggerSource", "rmSourcePort",
                "rmSourceaddress", "rmSourceArtNetUniverse", "rmSourcesACNUniverse", "EndFlag"}));
  // The node's numbering starts at 1, so index 0 is sent as 1 and index 9 as 10.
  EXPECT_EQ(*valueOf(tolvex::remoteInputFormFields(input), "idx"), "1");
  EXPECT_EQ(*valueOf(tolvex::remoteInputFormFields(input), "rmSourceaddress"), "300");
  input.index = 9;
  // In this mode rmActSendLevel takes the place of the send value, and both preset fields are
  // dropped too. The send value of 7 set above stays in the record but isn't sent.
  input.sendLevelMode = true;
  const FormFields level = tolvex::remoteInputFormFields(input);
  EXPECT_EQ(*valueOf(level, "idx"), "10");
  EXPECT_EQ(*valueOf(level, "rmActSendLevel"), "50");
  for (const char* absent : {"rmActSendValue", "rmActPresetNum", "rmActUserPresetNum"}) {
    EXPECT_EQ(valueOf(level, absent), nullptr) << absent;
  }
  // The 1 is added in a type wider than 16 bits; otherwise the highest index, 65535, would wrap
  // round to 0.
  input.index = 65535;
  EXPECT_EQ(*valueOf(tolvex::remoteInputFormFields(input), "idx"), "65536");
}

TEST(TolvexFormFields, SettingsCarryThePinOnlyForPellow) {
  tolvex::DeviceSettings settings;
  settings.pinNumber = 1234;
  // Near misses in letter case and spacing: the type has to match exactly before the PIN fields
  // are added, even though the record holds a PIN in each round.
  for (const char* type :
       {"", "TOLVEX Vask", "tolvex pellow", "TOLVEX Pellow ", "TOLVEX  Pellow"}) {
    settings.deviceType = type;
    const FormFields fields = tolvex::settingsFormFields(settings);
    EXPECT_EQ(valueOf(fields, "PINMode"), nullptr) << type;
    EXPECT_EQ(valueOf(fields, "PinNum"), nullptr) << type;
    ASSERT_NE(valueOf(fields, "signallossSendValue"), nullptr);
    // The field is present with an empty value, which is not the same as the two PIN fields being
    // absent.
    EXPECT_EQ(*valueOf(fields, "signallossSendValue"), "");
    EXPECT_EQ(valueOf(fields, "DeviceType"), nullptr);
    EXPECT_EQ(fields.back().first, "EndFlag");
  }
  settings.deviceType = "TOLVEX Pellow";
  const FormFields pellow = tolvex::settingsFormFields(settings);
  // Ends the test on a short list, because the unsigned subtractions below would wrap round and
  // index far outside it.
  ASSERT_GE(pellow.size(), 3u);
  // The two PIN fields go in just before EndFlag, so that EndFlag remains the last field.
  EXPECT_EQ(pellow[pellow.size() - 3], (std::pair<std::string, std::string>{"PINMode", "1"}));
  EXPECT_EQ(pellow[pellow.size() - 2], (std::pair<std::string, std::string>{"PinNum", "1234"}));
}

TEST(TolvexDeviceType, PellowByteForByte) {
  EXPECT_TRUE(tolvex::isPellowDeviceType("TOLVEX Pellow"));
  for (const char* other : {"", "TOLVEX pellow", "tolvex Pellow", "TOLVEX Pellow\n",
                            " TOLVEX Pellow", "TOLVEX Pello"}) {
    EXPECT_FALSE(tolvex::isPellowDeviceType(other)) << other;
  }
  // The length is given explicitly: 13 characters and the NUL make 14. Built from the plain
  // literal, the view would stop at the NUL and compare equal.
  EXPECT_FALSE(tolvex::isPellowDeviceType(std::string_view("TOLVEX Pellow\0", 14)));
}

TEST(TolvexFormFields, RemoveAndInsertAtFront) {
  FormFields fields = {{"idx", "1"}, {"a", "2"}, {"idx", "3"}};
  // Removes each field of that name and returns how many there were, so 0 on the second call means
  // nothing was left to remove. Removing before inserting keeps the list from holding the name
  // twice.
  EXPECT_EQ(tolvex::removeFormFields(fields, "idx"), 2u);
  EXPECT_EQ(tolvex::removeFormFields(fields, "idx"), 0u);
  tolvex::insertFormFieldAtFront(fields, "idx", "9");
  EXPECT_EQ(fields, (FormFields{{"idx", "9"}, {"a", "2"}}));
}

TEST(TolvexOptionCatalogue, TwentyOneRowsInTableOrderSerialisedByName) {
  const auto& table = tolvex::enumOptionTable();
  ASSERT_EQ(table.size(), 21u);
  // Each call must return the same table object, not a fresh copy.
  EXPECT_EQ(&table, &tolvex::enumOptionTable());
  EXPECT_EQ(table.front().name, "portMode");
  EXPECT_EQ(table.back().name, "zr9PseMode");
  for (const auto& row : table) {
    // Within a row, an option's value equals its position, counted from 0. The checks below rely
    // on this when they use a value as an index, such as 3 for Backup.
    for (size_t i = 0; i < row.options.size(); ++i) {
      EXPECT_EQ(row.options[i].value, static_cast<int32_t>(i)) << row.name;
    }
  }
  // A JSON object holds each name once, so 21 entries also show that no two rows share a name. The
  // catalogue is const, and looking up a missing name with operator[] is then undefined, so the
  // names used below must exist in the table.
  const json catalog = tolvex::enumCatalog();
  ASSERT_EQ(catalog.size(), 21u);
  EXPECT_EQ(catalog["universeMode"],
            json::parse(R"([{"label":"Tolvex Universe 1: 0-0","value":0},)"
                        R"({"label":"Tolvex Universe 1: 0-1","value":1}])"));
  ASSERT_EQ(catalog["signalLossHoldTime"].size(), 8u);
  EXPECT_EQ(catalog["signalLossHoldTime"][0]["label"], "Forever");
  EXPECT_EQ(catalog["zr9VlanTag"][6]["label"], "TRUNK: TRUNK");
  // The similarly named rows mergerMode and mergeMode give the value 3 different meanings, so
  // their labels can't be swapped.
  EXPECT_EQ(catalog["mergerMode"][3]["label"], "Backup");
  EXPECT_EQ(catalog["mergeMode"][3]["label"], "Toggle");
  const std::string text = catalog.dump();
  // The JSON object sorts its names, so the text begins with displayTimeout although the table
  // begins with portMode.
  EXPECT_EQ(text.rfind(R"({"displayTimeout":[{"label":"Disable","value":0})", 0), 0u) << text;
}

TEST(TolvexRecordWriters, IgmpGroupPortsFromTheListOrTheMask) {
  tolvex::NetworkIgmpGroup group;
  // The lowest bit stands for port 1: 5 is 4 + 1, which gives ports 3 and 1. The mask only counts
  // while the port list is empty; below, the list 2 and 8 wins over mask 1. With neither, an empty
  // array is written, not null.
  group.portMask = 5;
  EXPECT_EQ(json(group)["gtGroupPorts"], json::parse("[1,3]"));
  group.portMask = 0;
  EXPECT_EQ(json(group)["gtGroupPorts"], json::array());
  group.ports = {2, 8};
  group.portMask = 1;
  EXPECT_EQ(json(group)["gtGroupPorts"], json::parse("[2,8]"));
  const std::vector<tolvex::NetworkIgmpGroup> groups(2);
  EXPECT_EQ(json(groups).size(), 2u);
}

TEST(TolvexRecordWriters, WriterReplacesTheTarget) {
  // The target starts as an array, on which assigning a member by name would throw, so the writer
  // has to replace the whole value.
  json target = json::array({1, 2});
  tolvex::to_json(target, tolvex::NetworkQoS{1});
  EXPECT_EQ(target, json::parse(R"({"ptNetQosMode":1})"));
  // The two watt members are texts and must stay quoted in the JSON, while the other members are
  // numbers.
  const json status = tolvex::NetworkPortStatus{1, 3, 1, 1, 0, "30", "4.5"};
  EXPECT_EQ(status, json::parse(R"({"gtNetPortEn":1,"gtNetPortRate":3,"gtNetPortDuplex":1,
      "gtNetPseEn":1,"gtNetPseMode":0,"gtNetPseAllowWatts":"30","gtNetPseWatts":"4.5"})"));
}

// A record written, served as its page and read back keeps what both sides carry.
template <class Record, class Parse>
void expectObjectRoundTrip(const Record& record, Parse parse) {
  // Objects are served inside the envelope with code and data, whereas lists go as bare arrays. A
  // failed parse leaves this helper before the result is dereferenced, and the calling test goes
  // on to its next record.
  const std::string page = R"({"code":200,"data":)" + json(record).dump() + "}";
  const auto back = parse(page);
  ASSERT_TRUE(back) << page;
  EXPECT_TRUE(*back == record) << page;
}

template <class Record, class Parse>
void expectListRoundTrip(const std::vector<Record>& records, Parse parse) {
  const std::string page = json(records).dump();
  const auto back = parse(page);
  ASSERT_TRUE(back) << page;
  EXPECT_TRUE(*back == records) << page;
}

TEST(TolvexRecordWriters, WrittenRecordsReadBackUnchanged) {
  using P = tolvex::TolvexJsonParser;
  expectObjectRoundTrip(tolvex::DmxMerge{4, 30, 40, 2, 10, 20, 400}, &P::parseDmxMerge);
  expectObjectRoundTrip(tolvex::EmergencyCue{5, 2, 128, 30, 60}, &P::parseEmergencyCue);
  expectObjectRoundTrip(tolvex::OutputSource{1, 513}, &P::parseOutputSource);
  expectObjectRoundTrip(tolvex::RemoteInputSettings{90}, &P::parseRemoteInputSettings);
  expectObjectRoundTrip(tolvex::NetworkQoS{2}, &P::parseNetworkQoS);
  tolvex::NetworkIgmp igmp{std::nullopt, 125, 10, 1, 2, 3, "10.0.0.1", 1};
  expectObjectRoundTrip(igmp, &P::parseNetworkIgmp);
  // The same record runs through twice, first without the optional member and then with it, so an
  // absent value has to come back absent and not as 0.
  igmp.autoConfig = 1;
  expectObjectRoundTrip(igmp, &P::parseNetworkIgmp);

  tolvex::DmxPort port;
  // A member that the writer dropped would come back as its page default, so the values differ
  // from those defaults: cueResend 0 against 1, resendProtocol 1 against 2, rangeTo 500 against
  // 512. Keep to this when adding members. Status isn't written and therefore stays unset here.
  port.label = "Front & back";
  port.universe = 300;
  port.mode = 2;
  port.sendValue = 17;
  port.cueResend = 0;
  port.protocol = 1;
  port.framerate = 4;
  port.rdm = 1;
  port.mergeMode = 3;
  port.mergeUniverse = 301;
  port.resendUniverse = 302;
  port.resendProtocol = 1;
  port.clonePort = 2;
  port.priority = 150;
  port.signalLossAct = 1;
  port.rangeFrom = 5;
  port.rangeTo = 500;
  port.offsetAddr = 3;
  port.source = 2;
  port.emergencyMode = 1;
  port.emergencyLevel = 99;
  tolvex::DmxPort second = port;
  // The empty label and universe 0 must survive; a new port would have universe 1.
  second.label = "";
  second.universe = 0;
  expectListRoundTrip(std::vector<tolvex::DmxPort>{port, second}, &P::parseDmxPorts);

  tolvex::DmxInput input;
  input.label = "In";
  input.mode = 1;
  input.priority = 20;
  input.signalLossAct = 2;
  input.sendValue = 9;
  input.universe = 12;
  input.protocol = 1;
  input.framerate = 6;
  input.rdm = 1;
  input.mergeMode = 2;
  input.mergeUniverse = 13;
  input.mergeProtocol = 1;
  input.offsetAddr = 2;
  input.rangeFrom = 3;
  input.rangeTo = 4;
  input.source = 0;  // not written: the page default comes back
  expectListRoundTrip(std::vector<tolvex::DmxInput>{input}, &P::parseDmxInputs);

  expectListRoundTrip(std::vector<tolvex::OutputPort>{{1, 200, 17, 3, 90, 1, 50, 2}},
                      &P::parseOutputPorts);
  expectListRoundTrip(std::vector<tolvex::NetworkPort>{{1, "Uplink", 3, 1, 6, 1, 1, 30}},
                      &P::parseNetworkPorts);
  expectListRoundTrip(std::vector<tolvex::NetworkPortStatus>{{1, 3, 1, 1, 0, "30", "4.5"}},
                      &P::parseNetworkPortStatus);
  tolvex::NetworkVlan vlan{
      3, 20, "Lights", 2, 1, "10.0.0.10", "10.0.0.99", "255.255.255.0", "10.0.0.1", 1, 1};
  tolvex::NetworkVlan noIdx = vlan;
  // Without a number, the VLAN has to come back without one, even beside a numbered one in the
  // same list.
  noIdx.idx.reset();
  expectListRoundTrip(std::vector<tolvex::NetworkVlan>{vlan, noIdx}, &P::parseNetworkVlans);
  // 0x85 is 128 + 4 + 1, that is ports 8, 3 and 1, so the mask and the list name the same ports.
  tolvex::NetworkIgmpGroup group{"239.255.0.1", 20, 0x85, {1, 3, 8}};
  expectListRoundTrip(std::vector<tolvex::NetworkIgmpGroup>{group}, &P::parseNetworkIgmpGroups);

  // Cues are numbered by their place in the page, and their DMX slots are not written.
  tolvex::Cue first;
  first.number = 1;
  first.name = "Intro";
  first.fadeTime = 10;
  first.holdTime = 20;
  first.linkCue = 2;
  tolvex::Cue next = first;
  next.number = 2;
  next.name = "Scene 2";
  // The order in the list has to follow the numbers 1 and 2, or the comparison fails.
  expectListRoundTrip(std::vector<tolvex::Cue>{first, next}, &P::parseCues);
}

}  // namespace
