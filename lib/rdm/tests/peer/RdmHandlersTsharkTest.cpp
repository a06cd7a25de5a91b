/*
 * Checks our RDM encoding against an independent decoder. The first test lets each request writer
 * build a message and compares tshark's reading with the finished frame and with expected field
 * values looked up by case name. The second fills the local device record, sends GETs through the
 * controller manager as if they had arrived over ArtRdm, and compares tshark's reading of the
 * replies with the values put in the record. In both, all frames go to tshark in one batch, so the
 * position in the decoded array ties a packet to its frame.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmHandlerCases.h"
#include "RdmRequestWriterCases.h"
#include "RdmTestSupport.h"
#include "RdmTsharkSupport.h"

// tshark's RDM dissector reads every request our parameter writers build and the replies of
// our responder, and finds the values we wrote and the values the local record holds.

namespace {

using namespace rdm;
using namespace rdm_test;

// Every value of `key` below `node` (repeated fields are arrays with --no-duplicate-keys).
std::vector<std::string> values(const json& node, const std::string& key) {
  // A missing key gives an empty vector. A field that occurs once is a plain string and gives one
  // element, so callers compare against a vector whether or not the field was repeated.
  const json* found = findMember(node, key);
  std::vector<std::string> out;
  if (found == nullptr) return out;
  if (found->is_string()) out.push_back(found->get<std::string>());
  if (found->is_array()) {
    for (const json& each : *found)
      if (each.is_string()) out.push_back(each.get<std::string>());
  }
  return out;
}

// Checks the header fields that mean the same in requests and replies, taking the frame itself as
// the expected value. The port ID and the response type share one byte of the RDM header, so each
// test checks that byte under the name that fits its direction.
void expectHeader(const json& packet, const RdmFrame& frame) {
  EXPECT_EQ(field(packet, "frame.protocols"), "ip:udp:artnet:rdm");
  EXPECT_EQ(field(packet, "rdm.len"), std::to_string(frame.messageLength()));
  EXPECT_EQ(field(packet, "rdm.dst"), uidText(frame.destinationUid()));
  EXPECT_EQ(field(packet, "rdm.src"), uidText(frame.sourceUid()));
  EXPECT_EQ(field(packet, "rdm.tn"), std::to_string(frame.transactionNumber()));
  EXPECT_EQ(field(packet, "rdm.cc"), hexByte(frame.commandClass()));
  EXPECT_EQ(field(packet, "rdm.pid"), hexWord(frame.parameterId()));
  EXPECT_EQ(field(packet, "rdm.pdl"), std::to_string(frame.parameterDataLength()));
  EXPECT_EQ(field(packet, "rdm.checksum.status"), "1") << "tshark judges the checksum good";
}

TEST(RdmHandlersTsharkTest, EveryRequestWriterDecodesWithItsValues) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  RdmDeviceInfoManager devices;
  devices.setLocalUid(kWriterSource);
  // What tshark must read in the data of each writer's request.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> dataFields = {
      {"DMX_PERSONALITY SET", {{"rdm.pd.dmx_pers.nr", "3"}}},
      {"DMX_PERSONALITY_DESCRIPTION GET", {{"rdm.pd.dmx_pers.requested", "2"}}},
      {"SLOT_DESCRIPTION GET", {{"rdm.pd.slot_nr", "258"}}},
      {"RESET_DEVICE SET", {{"rdm.pd.reset_device", "0xff"}}},
      {"SENSOR_DEFINITION GET", {{"rdm.pd.sensor.nr", "4"}}},
      {"SENSOR_VALUE GET", {{"rdm.pd.sensor.nr", "7"}}},
      {"INTERFACE_LABEL GET", {{"rdm.pd.interface_label.interface_identifier", "16909060"}}},
      {"INTERFACE_HARDWARE_ADDRESS_TYPE1 GET",
       {{"rdm.pd.hardware_address_type1.interface_identifier", "1"}}},
      {"IPV4_DHCP_MODE GET", {{"rdm.pd.dhcp_mode.interface_identifier", "2"}}},
      {"IPV4_DHCP_MODE SET",
       {{"rdm.pd.dhcp_mode.interface_identifier", "2"}, {"rdm.pd.dhcp_mode.enabled", "1"}}},
      {"IPV4_CURRENT_ADDRESS GET", {{"rdm.pd.current_address.interface_identifier", "256"}}},
      {"IPV4_STATIC_ADDRESS SET",
       {{"rdm.pd.static_address.interface_identifier", "1"},
        {"rdm.pd.static_address.ipv4_address", "192.168.1.20"},
        {"rdm.pd.static_address.netmask", "24"}}},
      {"INTERFACE_APPLY_CONFIGURATION SET",
       {{"rdm.pd.interface_apply_configuration.interface_identifier", "1"}}},
  };
  const std::vector<WriterCase> cases = writerCases(devices);
  std::vector<RdmFrame> frames;
  for (const WriterCase& c : cases) {
    // 257 bytes hold the longest RDM message: a message length of at most 255, start code
    // included, plus the two checksum bytes.
    std::array<uint8_t, 257> buffer{};
    RdmFrame frame;
    // The second argument is the number of frames kept so far, so the first case gets 0, the
    // second 1, and requests in the batch can be told apart.
    copyRdmMessage(c.write(buffer, uint8_t(frames.size())), frame);
    frames.push_back(frame);
  }
  const json decoded = decodeWithTshark(frames);
  // Stops here on a mismatch, because the loop below uses one index for cases, frames and decoded
  // packets.
  ASSERT_EQ(decoded.size(), frames.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // A failure shows the case name and the start of the decoded packet, cut to 2000 characters to
    // keep the log readable.
    SCOPED_TRACE(cases[i].name + ": " + decoded[i].dump().substr(0, 2000));
    expectHeader(decoded[i], frames[i]);
    EXPECT_EQ(field(decoded[i], "rdm.port_id"), "1");
    EXPECT_EQ(field(decoded[i], "rdm.sd"), "0");
    // The lookup needs the exact case name. A case without an entry must carry no data, so a new
    // writer with parameter data fails until its fields are added to the table.
    if (auto it = dataFields.find(cases[i].name); it != dataFields.end()) {
      for (const auto& [key, value] : it->second) EXPECT_EQ(field(decoded[i], key), value) << key;
    } else {
      EXPECT_EQ(cases[i].data.size(), 0u) << "every writer with data has its fields checked";
    }
  }
}

TEST(RdmHandlersTsharkTest, ResponderRepliesDecodeToTheLocalRecord) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  OVConfig config;
  ManualProcessClock clock;
  RdmDeviceInfoManager devices;
  // The requests below are addressed to this same UID. It is set before getLocalDevice() is
  // dereferenced.
  devices.setLocalUid(RdmUid(0x7FF0, 5));
  RdmControllerManager manager(devices, clock, config);
  devices.withLock([&] {
    RdmDevice& d = *devices.getLocalDevice();
    d.deviceModelId = 0x0102;
    d.productCategory = 0x0509;
    d.softwareVersionId = 0x00030001;
    d.dmxFootprint = 13;
    d.currentPersonality = 2;
    d.personalityCount = 4;
    d.dmxStartAddress = 301;
    d.subDeviceCount = 0;
    // Matches the single sensor added under key 0 below, which is also the sensor number the two
    // sensor requests ask for.
    d.sensorCount = 1;
    SensorDefinition s;
    s.type = 0x00;
    s.unit = 0x01;
    s.prefix = 0x00;
    s.rangeMinimum = -20;
    s.rangeMaximum = 100;
    s.normalMinimum = 0;
    s.normalMaximum = 60;
    // Bit 0 stands for a recorded value and bit 1 for lowest and highest values, so 0x03 declares
    // both, in line with the readings set below.
    s.recordedValueSupport = 0x03;
    setText(s.description, "Head temperature");
    s.presentValue = 42;
    s.lowestValue = 18;
    s.highestValue = 57;
    s.recordedValue = 40;
    d.sensors.add(uint8_t(0), s);
    d.slots[0] = {0, 0x00, 0x0001, {}, 0};  // primary, intensity
    d.slots[1] = {1, 0x00, 0x0101, {}, 0};  // primary, pan
    d.slotCount = 2;
    E137_2::Interface eth;
    eth.interfaceId = 1;
    eth.hardwareType = 1;
    // 0xC0, 0xA8, 0x01, 0x0A are 192, 168, 1, 10, the address expected from tshark further down.
    eth.ipv4Address = 0xC0A8010A;
    eth.prefixLength = 24;
    eth.dhcp = 1;
    d.interfaces.add(uint32_t(1), eth);
    // The second interface differs just in identifier and hardware type, so LIST_INTERFACES has
    // two distinguishable entries to decode.
    E137_2::Interface second = eth;
    second.interfaceId = 2;
    second.hardwareType = 0x0047;
    d.interfaces.add(uint32_t(2), second);
    setText(d.dnsHostName, "marlix-demo-1");
  });
  // The order is fixed: the checks at the end address the replies by position, from decoded[0] for
  // DEVICE_INFO to decoded[6] for DNS_HOSTNAME.
  const std::vector<std::pair<uint16_t, Bytes>> requests = {
      {DEVICE_INFO, {}},  {SENSOR_DEFINITION, {0}}, {SENSOR_VALUE, {0}},
      {SLOT_INFO, {}},    {LIST_INTERFACES, {}},    {IPV4_CURRENT_ADDRESS, {0, 0, 0, 1}},
      {DNS_HOSTNAME, {}},
  };
  std::vector<RdmFrame> frames;
  for (const auto& [pid, data] : requests) {
    const RdmFrame request = makeRequest(pid, data, GET_COMMAND, 0x30, RdmUid(0x7FF0, 5));
    RdmFrame reply;
    RdmDispatchResult result;
    // The manager writes its reply into the frame the result points to, so the pointer has to be
    // set before the call.
    result.response = &reply;
    ASSERT_TRUE(
        manager.handleRequest(request, request.validLength(), result, RdmTransport::ART_RDM));
    // A NACK would also be a valid reply, but without the record's values, so the test ends here
    // with the PID in the message.
    ASSERT_EQ(reply.responseType(), RESPONSE_TYPE_ACK) << pid;
    frames.push_back(reply);
  }
  // SLOT_INFO and LIST_INTERFACES repeat their fields once per entry. With this option tshark
  // joins them into arrays, which values() unpacks in order.
  const json decoded = decodeWithTshark(frames, {"--no-duplicate-keys"});
  ASSERT_EQ(decoded.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(decoded[i].dump().substr(0, 3000));
    expectHeader(decoded[i], frames[i]);
    // The response type once more, this time as tshark reads it from the message; 0x00 is ACK.
    EXPECT_EQ(field(decoded[i], "rdm.rt"), "0x00");
  }
  const std::vector<std::pair<std::string, std::string>> deviceInfo = {
      {"rdm.pd.proto_vers", "0x0100"},  {"rdm.pd.device_model_id", "0x0102"},
      {"rdm.pd.product_cat", "0x0509"}, {"rdm.pd.software_version_id", "0x00030001"},
      {"rdm.pd.dmx_footprint", "13"},   {"rdm.pd.dmx_pers_current", "2"},
      {"rdm.pd.dmx_pers_total", "4"},   {"rdm.pd.dmx_start_address", "301"},
      {"rdm.pd.sub_device_count", "0"}, {"rdm.pd.sensor_count", "1"},
  };
  for (const auto& [key, value] : deviceInfo) EXPECT_EQ(field(decoded[0], key), value) << key;
  const std::vector<std::pair<std::string, std::string>> definition = {
      {"rdm.pd.sensor.nr", "0"},
      {"rdm.pd.sensor_type", "0x00"},
      {"rdm.pd.sensor_unit", "0x01"},
      {"rdm.pd.sensor_prefix", "0x00"},
      {"rdm.pd.sensor.range.min_value", "-20"},
      {"rdm.pd.sensor.range.max_value", "100"},
      {"rdm.pd.sensor.normal.min_value", "0"},
      {"rdm.pd.sensor.normal.max_value", "60"},
      {"rdm.pd.sensor.recorded_value_support", "0x03"},
      {"rdm.pd.sensor.description", "Head temperature"},
  };
  for (const auto& [key, value] : definition) EXPECT_EQ(field(decoded[1], key), value) << key;
  const std::vector<std::pair<std::string, std::string>> value = {
      {"rdm.pd.sensor.nr", "0"},
      {"rdm.pd.sensor.value.present", "42"},
      {"rdm.pd.sensor.value.lowest", "18"},
      {"rdm.pd.sensor.value.highest", "57"},
      {"rdm.pd.sensor.value.recorded", "40"},
  };
  for (const auto& [key, v] : value) EXPECT_EQ(field(decoded[2], key), v) << key;
  EXPECT_EQ(values(decoded[3], "rdm.pd.slot_offset"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(values(decoded[3], "rdm.pd.slot_label_id"),
            (std::vector<std::string>{"0x0001", "0x0101"}));
  EXPECT_EQ(values(decoded[4], "rdm.pd.list_interfaces.interface_identifier"),
            (std::vector<std::string>{"1", "2"}));
  // tshark prints this field in decimal, so the second interface's 0x0047 appears as 71.
  EXPECT_EQ(values(decoded[4], "rdm.pd.list_interfaces.interface_hardware_type"),
            (std::vector<std::string>{"1", "71"}));
  EXPECT_EQ(field(decoded[5], "rdm.pd.current_address.interface_identifier"), "1");
  EXPECT_EQ(field(decoded[5], "rdm.pd.current_address.ipv4_address"), "192.168.1.10");
  EXPECT_EQ(field(decoded[5], "rdm.pd.current_address.netmask"), "24");
  EXPECT_EQ(field(decoded[5], "rdm.pd.current_address.dhcp_status"), "1");
  EXPECT_EQ(field(decoded[6], "rdm.pd.dns_hostname"), "marlix-demo-1");
  // The name has 13 characters, yet the reply carries the full 63 bytes of the field.
  EXPECT_EQ(field(decoded[6], "rdm.pdl"), "63");
}

}  // namespace
