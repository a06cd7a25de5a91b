// olad's Art-Net node and dummy RDM responders as the source of real records: datagrams are
// captured once from olad in a network namespace and kept as a fixture; the fixture, fed
// through the controller's Art-Net dispatcher and RDM engine, gives records whose extraction
// parts show the values tshark decodes from the same bytes.
//
// MX_DEVICE_OLA_FIXTURE_OUT=server/impl/device/tests/fixtures/ola-artnet-rdm-answers.pcap
// makes the capture test write a new fixture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ArtNetPeerSocket.h"
#include "E120Texts.h"
#include "ManufacturerRegistries.h"
#include "NetworkNamespace.h"
#include "OlaFixtureReplay.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "ProtocolParts.h"
#include "RdmFrame.h"
#include "RdmHandler.h"
#include "SimplePcapWriter.h"
#include "StringFunctions.h"

namespace {

using device_test::kArtNetPort;
using device_test::kOlaAddress;
using device_test::kOwnAddress;
using nlohmann::json;

constexpr uint16_t kOpPollReply = 0x2100;
constexpr uint16_t kOpTodData = 0x8100;
constexpr uint16_t kOpRdm = 0x8300;
constexpr size_t kArtRdmHeader = 24;
constexpr size_t kTodDataUids = 28;
constexpr uint8_t kPortAddress = 1;  // Net 0, Sub-Net 0, Universe 1
constexpr int64_t kCaptureStartUs = 1'800'000'000'000'000;

// olad's datagrams of one OpCode until `quietMs` pass without any datagram (or the first);
// our own broadcasts and other packets are passed over.
std::vector<mx::test::ArtNetDatagram> receiveFromOla(mx::test::ArtNetPeerSocket& socket,
                                                     uint16_t opcode, int quietMs,
                                                     bool firstOnly = false) {
  std::vector<mx::test::ArtNetDatagram> out;
  for (;;) {
    std::vector<mx::test::ArtNetDatagram> next = socket.receiveFrom(quietMs, true);
    if (next.empty()) return out;
    mx::test::ArtNetDatagram& datagram = next.front();
    if (datagram.source != kOlaAddress || mx::test::artNetOpcodeOf(datagram.bytes) != opcode) {
      continue;
    }
    out.push_back(std::move(datagram));
    if (firstOnly) return out;
  }
}

// Our namespace and olad's, joined by a veth pair, with olad's dummy device and Art-Net node
// patched to universe 1.
struct OlaBed {
  OlaBed() : ours(bed.addNamespace("ours")), peer(bed.addNamespace("ola")), ola(join()) {
    ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
    ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  }
  const mx::test::NetworkNamespace& join() {
    bed.addVethPair(ours, "veth-m", peer, "veth-o");
    ours.addAddress("veth-m", "10.96.0.1/24");
    peer.addAddress("veth-o", "10.96.0.2/24");
    return peer;
  }

  mx::test::NetnsTestbed bed;
  mx::test::NetworkNamespace& ours;
  mx::test::NetworkNamespace& peer;
  mx::test::OlaPeer ola;
};

// Asks olad for its ArtPollReply, its table of devices and, of every responder, the answers
// the device view reads: DEVICE_INFO and DEVICE_LABEL, SENSOR_DEFINITION and SENSOR_VALUE of
// every sensor DEVICE_INFO counts, and LIST_INTERFACES. Writes the ArtPollReply and every
// acknowledged answer into the pcap file; returns how many it wrote.
size_t expectPartsShowWhatTsharkDecodes(const std::filesystem::path& path);

size_t captureOla(mx::test::NetworkNamespace& ours, const std::filesystem::path& path) {
  SimplePcapWriter pcap;
  EXPECT_TRUE(pcap.open(path));
  size_t written = 0;
  auto keep = [&](const mx::test::ArtNetDatagram& datagram) {
    pcap.writePacket(datagram.source, kOwnAddress, kArtNetPort, kArtNetPort, datagram.bytes, 64,
                     uint64_t(kCaptureStartUs) + 1000 * ++written);
  };
  RdmDeviceInfoManager table;
  table.setLocalUid(RdmUid(0x7FF0, 0x36));
  ours.run([&] {
    mx::test::ArtNetPeerSocket socket;
    socket.send("10.96.0.255", mx::test::artPollPacket());
    const auto replies = receiveFromOla(socket, kOpPollReply, 1000, true);
    ASSERT_EQ(replies.size(), 1u) << "olad's ArtPollReply";
    keep(replies.front());

    std::vector<RdmUid> uids;
    socket.send("10.96.0.255", mx::test::artTodRequestPacket(0, kPortAddress));
    for (const auto& data : receiveFromOla(socket, kOpTodData, 1000)) {
      if (data.bytes.size() < kTodDataUids) continue;
      const size_t count = std::min<size_t>(data.bytes[27], (data.bytes.size() - 28) / 6);
      for (size_t i = 0; i < count; ++i)
        uids.push_back(readRdmUid(data.bytes, kTodDataUids + 6 * i));
    }
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    ASSERT_GE(uids.size(), 5u);

    uint8_t transaction = 0;
    std::array<uint8_t, 257> buffer{};
    // The acknowledged answer's parameter data, or nothing.
    auto get = [&](const RdmUid& uid, uint16_t pid,
                   std::vector<uint8_t> data = {}) -> std::optional<std::vector<uint8_t>> {
      const uint8_t tn = transaction++;
      socket.send("10.96.0.2",
                  mx::test::artRdmPacket(
                      RdmHandler::writeRequest(uid, table, buffer, tn, rdm::GET_COMMAND, pid, data),
                      0, kPortAddress));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& answer : receiveFromOla(socket, kOpRdm, 200, true)) {
          const std::span<const uint8_t> rdmBytes =
              std::span(answer.bytes).subspan(std::min(answer.bytes.size(), kArtRdmHeader - 1));
          // ArtRdm carries the message without its start code, from the sub-start code on.
          if (rdmBytes.size() < rdm::RDM_OFFSET_PARAMETER_ID + 3 ||
              rdmBytes[rdm::RDM_OFFSET_TRANSACTION_NUMBER] != tn)
            continue;
          if (rdmBytes[rdm::RDM_OFFSET_PORT_ID] != rdm::RESPONSE_TYPE_ACK) return std::nullopt;
          keep(answer);
          const size_t length = rdmBytes[rdm::RDM_OFFSET_PARAMETER_ID + 2];
          const size_t at = rdm::RDM_OFFSET_PARAMETER_ID + 3;
          if (rdmBytes.size() < at + length) return std::nullopt;
          return std::vector<uint8_t>(rdmBytes.begin() + long(at),
                                      rdmBytes.begin() + long(at + length));
        }
      }
      ADD_FAILURE() << "no answer to PID " << pid;
      return std::nullopt;
    };
    for (const RdmUid& uid : uids) {
      const auto info = get(uid, rdm::DEVICE_INFO);
      ASSERT_TRUE(info && info->size() == 19) << "DEVICE_INFO";
      get(uid, rdm::DEVICE_LABEL);
      const uint8_t sensors = (*info)[18];
      for (uint8_t n = 0; n < sensors; ++n) {
        get(uid, rdm::SENSOR_DEFINITION, {n});
        get(uid, rdm::SENSOR_VALUE, {n});
      }
      get(uid, rdm::LIST_INTERFACES);
    }
  });
  pcap.close();
  return written;
}

TEST(OlaPartsPeerTest, OlaAnswersAreCapturedAsTheFixture) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  OlaBed testbed;
  const char* out = std::getenv("MX_DEVICE_OLA_FIXTURE_OUT");
  const std::filesystem::path path =
      out != nullptr ? std::filesystem::path(out)
                     : std::filesystem::temp_directory_path() /
                           ("mx-device-ola-" + std::to_string(::getpid()) + ".pcap");
  const size_t written = captureOla(testbed.ours, path);
  EXPECT_GT(written, 12u) << testbed.ola.log();
  if (mx::test::programInPath("tshark")) {
    EXPECT_EQ(expectPartsShowWhatTsharkDecodes(path), written);
  }
  if (out == nullptr) std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------------
// tshark's decoding of the same bytes against the parts.

// The layers of every packet tshark decodes from the file (lists where a key repeats).
std::vector<json> tsharkLayers(const std::filesystem::path& path) {
  const mx::test::ProcessResult result =
      mx::test::runProcess({"tshark", "-r", path.string(), "-T", "json", "--no-duplicate-keys"});
  EXPECT_TRUE(result.ok()) << result.output;
  // tshark may print a warning line (running as root) before the JSON.
  const size_t start = result.output.find('[');
  std::vector<json> layers;
  if (start == std::string::npos) return layers;
  const json packets = json::parse(result.output.substr(start), nullptr, false);
  if (!packets.is_array()) return layers;
  for (const json& packet : packets) layers.push_back(packet["_source"]["layers"]);
  return layers;
}

long number(const json& field) { return std::stol(field.get<std::string>(), nullptr, 0); }

// A value or every value of a field tshark repeated.
std::vector<long> numbers(const json& field) {
  std::vector<long> out;
  if (field.is_array()) {
    for (const json& value : field) out.push_back(number(value));
  } else {
    out.push_back(number(field));
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "7a:70:ff:ff:ff:04" as the part writes a UID.
std::string uidText(const std::string& tsharkUid) {
  std::string hex;
  for (char c : tsharkUid)
    if (c != ':') hex += c;
  return StringFunctions::rdmUidToString(RdmUid(uint16_t(std::stoul(hex.substr(0, 4), nullptr, 16)),
                                                uint32_t(std::stoul(hex.substr(4), nullptr, 16))));
}

// The E1.20 prefix factors of the prefixes olad's dummy sensors use, written out here so that
// the scaling is checked against numbers of the standard, not against our own table.
double prefixFactor(long prefix) {
  switch (prefix) {
    case 0x00:
      return 1.0;
    case 0x01:
      return 0.1;
    case 0x02:
      return 0.01;
    case 0x13:
      return 1000.0;
    default:
      ADD_FAILURE() << "a prefix this test does not know: " << prefix;
      return 1.0;
  }
}

void expectNodePart(const json& reply, const ExtractedProtocolPart& part) {
  EXPECT_EQ(part.artnetLongName, reply["artnet.poll_reply.long_name"].get<std::string>());
  EXPECT_EQ(part.ipAddress, reply["artnet.poll_reply.ip_address"].get<std::string>());
  const std::string mac = upper(reply["artnet.poll_reply.mac"].get<std::string>());
  EXPECT_EQ(part.macAddress,
            mac == "00:00:00:00:00:00" ? std::nullopt : std::optional<std::string>(mac));
  EXPECT_EQ(part.manufacturerLabel, StringFunctions::sanitizeText(estaManufacturerName(
                                        uint16_t(number(reply["artnet.poll_reply.esta_man"])))));
  const auto product = artNetOemProductName(uint16_t(number(reply["artnet.poll_reply.oem"])));
  EXPECT_EQ(part.modelDescription, product ? std::optional<std::string>(*product) : std::nullopt);
  const long style = number(reply["artnet.poll_reply.style"]);
  EXPECT_EQ(part.nodeType, style == 0   ? std::optional(NodeTypeValue::Node)
                           : style == 1 ? std::optional(NodeTypeValue::ExternalController)
                                        : std::nullopt);
  const json& status1 = reply["artnet.poll_reply.status_tree"];
  EXPECT_EQ(part.identifying, number(status1["artnet.poll_reply.indicator"]) == 1
                                  ? std::optional(true)
                                  : std::nullopt);
  const json& status2 = reply["artnet.poll_reply.status2_tree"];
  EXPECT_EQ(part.ipConfig, number(status2["artnet.poll_reply.dhcpused"]) ? "dhcp" : "static");
  EXPECT_EQ(part.dhcpCapable, number(status2["artnet.poll_reply.dhcpsupport"]) != 0);
}

void expectResponderAnswer(const json& rdm, const ExtractedProtocolPart& part) {
  const json& block = rdm["rdm.mdb"];
  const json& pd = block["rdm.pd"];
  const long pid = number(block["rdm.pid"]);
  SCOPED_TRACE(testing::Message() << "PID " << pid);
  switch (pid) {
    case rdm::DEVICE_INFO: {
      const long model = number(pd["rdm.pd.device_model_id"]);
      EXPECT_EQ(part.modelId,
                model != 0 ? std::optional<std::string>(std::to_string(model)) : std::nullopt);
      EXPECT_EQ(part.productCategory,
                std::string(productCategoryName(uint16_t(number(pd["rdm.pd.product_cat"])))));
      EXPECT_EQ(part.dmxFootprint, number(pd["rdm.pd.dmx_footprint"]));
      EXPECT_EQ(part.dmxPersonalityIndex, number(pd["rdm.pd.dmx_pers_current"]));
      EXPECT_EQ(part.dmxPersonalityCount, number(pd["rdm.pd.dmx_pers_total"]));
      const long address = number(pd["rdm.pd.dmx_start_address"]);
      EXPECT_EQ(part.dmxAddress, address >= 1 && address <= 512
                                     ? std::optional<uint16_t>(uint16_t(address))
                                     : std::nullopt);
      EXPECT_EQ(part.subDeviceCount, number(pd["rdm.pd.sub_device_count"]));
      EXPECT_EQ(part.sensorCount, number(pd["rdm.pd.sensor_count"]));
      EXPECT_EQ(part.nodeType, NodeTypeValue::Fixture);
      break;
    }
    case rdm::DEVICE_LABEL:
      EXPECT_EQ(part.rdmDeviceLabel, pd["rdm.pd.device_label"].get<std::string>());
      break;
    case rdm::SENSOR_DEFINITION:
    case rdm::SENSOR_VALUE: {
      ASSERT_TRUE(part.sensors);
      const long nr = number(pd["rdm.pd.sensor.nr"]);
      const auto sensor = std::find_if(part.sensors->begin(), part.sensors->end(),
                                       [&](const auto& s) { return s.getId() == nr; });
      ASSERT_NE(sensor, part.sensors->end()) << "sensor " << nr;
      const double factor = prefixFactor(sensor->getPrefix());
      if (pid == rdm::SENSOR_DEFINITION) {
        EXPECT_EQ(sensor->getType(), number(pd["rdm.pd.sensor_type"]));
        EXPECT_EQ(sensor->getUnit(), number(pd["rdm.pd.sensor_unit"]));
        EXPECT_EQ(sensor->getPrefix(), number(pd["rdm.pd.sensor_prefix"]));
        EXPECT_EQ(sensor->getDescription(), pd["rdm.pd.sensor.description"].get<std::string>());
        // E1.20's -32768 (low) and +32767 (high) say the sensor has no such bound: left out.
        const auto expectBound = [&](bool isSet, double value, const char* key, long undefined) {
          const long raw = number(pd[key]);
          EXPECT_EQ(isSet, raw != undefined) << key;
          if (raw != undefined) EXPECT_DOUBLE_EQ(value, factor * raw) << key;
        };
        expectBound(sensor->rangeMinIsSet(), sensor->getRangeMin(), "rdm.pd.sensor.range.min_value",
                    -32768);
        expectBound(sensor->rangeMaxIsSet(), sensor->getRangeMax(), "rdm.pd.sensor.range.max_value",
                    32767);
        expectBound(sensor->normalMinIsSet(), sensor->getNormalMin(),
                    "rdm.pd.sensor.normal.min_value", -32768);
        expectBound(sensor->normalMaxIsSet(), sensor->getNormalMax(),
                    "rdm.pd.sensor.normal.max_value", 32767);
        const long support = number(pd["rdm.pd.sensor.recorded_value_support"]);
        EXPECT_EQ(sensor->getSupportsRecordedValue(), (support & 1) != 0);
        EXPECT_EQ(sensor->getSupportsDetectedRange(), (support & 2) != 0);
      } else {
        const long present = number(pd["rdm.pd.sensor.value.present"]);
        EXPECT_EQ(sensor->getRawCurrentValue(), present);
        EXPECT_DOUBLE_EQ(sensor->getCurrentValue(), factor * present);
        if (sensor->getSupportsDetectedRange()) {
          EXPECT_DOUBLE_EQ(sensor->getLowestDetectedValue(),
                           factor * number(pd["rdm.pd.sensor.value.lowest"]));
          EXPECT_DOUBLE_EQ(sensor->getHighestDetectedValue(),
                           factor * number(pd["rdm.pd.sensor.value.highest"]));
        }
        if (sensor->getSupportsRecordedValue()) {
          EXPECT_DOUBLE_EQ(sensor->getRecordedValue(),
                           factor * number(pd["rdm.pd.sensor.value.recorded"]));
        }
        const bool outside =
            (sensor->normalMinIsSet() && sensor->getCurrentValue() < sensor->getNormalMin()) ||
            (sensor->normalMaxIsSet() && sensor->getCurrentValue() > sensor->getNormalMax());
        EXPECT_EQ(sensor->getStatus(), outside ? "warning" : "normal");
      }
      break;
    }
    case rdm::LIST_INTERFACES: {
      const std::vector<long> ids = numbers(pd["rdm.pd.list_interfaces.interface_identifier"]);
      const std::vector<long> types = numbers(pd["rdm.pd.list_interfaces.interface_hardware_type"]);
      ASSERT_TRUE(part.networkInterfaces);
      ASSERT_EQ(part.networkInterfaces->size(), ids.size());
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(part.networkInterfaces->at(i).getInterfaceId(), ids[i]);
        EXPECT_EQ(part.networkInterfaces->at(i).getInterfaceType(),
                  types[i] == 1 ? "Ethernet" : "Unknown");
      }
      EXPECT_EQ(part.primaryInterfaceId, uint32_t(*std::min_element(ids.begin(), ids.end())));
      break;
    }
    default:
      ADD_FAILURE() << "an answer the capture does not ask for";
  }
}

// Every decoded value of every datagram of the file, against the parts of the records the
// same datagrams gave; the number of datagrams compared.
size_t expectPartsShowWhatTsharkDecodes(const std::filesystem::path& path) {
  device_test::OlaFixtureReplay replay;
  const size_t fed = replay.feed(path);
  std::map<std::string, ExtractedProtocolPart> responders;
  for (const UnifiedDevice* device : replay.responderDevices()) {
    const ExtractedProtocolPart part = UIDeviceFactory::fillRdmDevice(*device);
    responders[part.rdmUid.value_or("?")] = part;
  }
  size_t compared = 0;
  for (const json& layers : tsharkLayers(path)) {
    if (layers.contains("rdm")) {
      const json& rdm = layers["rdm"];
      const std::string uid = uidText(rdm["rdm.src"].get<std::string>());
      SCOPED_TRACE(uid);
      if (responders.count(uid) == 0) {
        ADD_FAILURE() << "no record of the responder";
        continue;
      }
      expectResponderAnswer(rdm, responders[uid]);
      ++compared;
    } else if (layers.contains("artnet") && layers["artnet"].contains("artnet.poll_reply")) {
      const UnifiedDevice* node = replay.nodeDevice();
      if (node == nullptr) {
        ADD_FAILURE() << "no record of the node";
        continue;
      }
      expectNodePart(layers["artnet"]["artnet.poll_reply"],
                     UIDeviceFactory::fillArtNetDevice(*node));
      ++compared;
    }
  }
  EXPECT_EQ(compared, fed) << "tshark decodes every datagram we took";
  return compared;
}

TEST(OlaPartsPeerTest, TheFixturesPartsShowWhatTsharkDecodes) {
  MX_SKIP_WITHOUT_PROGRAM("tshark");
  EXPECT_GT(expectPartsShowWhatTsharkDecodes(device_test::olaFixturePath()), 30u);
}

}  // namespace
