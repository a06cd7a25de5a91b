/*
 * Turns short test descriptions into sealed datagrams and parsed messages for a node under test. A
 * test adjusts a TestPoll or TestRequest, pollDatagram or requestDatagram encodes and seals it,
 * and deliver parses the bytes into a Delivered, whose context() has the shape a receiver takes.
 * In the other direction, tidsOf and tlvValue parse a datagram to look into its payload. The
 * TUIDs, addresses and keys at the top are shared by the configuration, the root data and the
 * messages, so changing one changes both sides together.
 */
#pragma once

// A node on fake clocks for the node-role tests, and the polls and manager requests that are
// fed to it, sealed with the keys a manager would use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ManagerTestSupport.h"
#include "MessageSenders.h"
#include "NodeReceiver.h"
#include "ParsedPacket.h"
#include "SignetTestMessages.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet::test {

inline constexpr Tuid kPollingManagerTuid = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x99};
inline constexpr Tuid kTestNodeTuid = {0x53, 0x49, 0x47, 0x00, 0x00, 0x01};
inline const IPv4 kManagerAddress = IPv4::fromOctets(10, 72, 0, 9);
inline const IPv4 kNodeAddress = IPv4::fromOctets(10, 72, 0, 20);
inline constexpr int64_t kStartMicros = 1'700'000'000'000'000;

// Citizen (the node signs with it), manager global (polls) and manager local (requests).
inline std::array<uint8_t, 32> citizenKey() { return testKey(5); }
inline std::array<uint8_t, 32> managerGlobalKey() { return testKey(21); }
inline std::array<uint8_t, 32> managerLocalKey() { return testKey(37); }

// Treats the TUID as a 48-bit big-endian number and adds from the last byte upwards until no carry
// is left. With kTestNodeTuid, a delta of 255 makes the last byte 0x01 + 255 = 256, so it becomes
// 0x00 and 1 carries into the byte before it. A negative delta borrows the same way: -2 gives -1,
// stored as 0xFF with a carry of -1. A carry out of the first byte is dropped, so the highest TUID
// plus 1 wraps to zero.
inline Tuid tuidPlus(Tuid tuid, int delta) {
  int carry = delta;
  for (int i = 5; i >= 0 && carry != 0; --i) {
    const int value = tuid[i] + carry;
    tuid[i] = uint8_t(value & 0xFF);
    carry = value >> 8;
  }
  return tuid;
}

inline NodeConfig testNodeConfig(uint8_t mode = kSecurityModeSecure) {
  NodeConfig config;
  config.tuid = kTestNodeTuid;
  config.manufacturerCode = 0x7FF0;
  config.productVariantId = 1;
  config.securityMode = mode;
  config.configurationRevision = 3;
  return config;
}

inline NodeRootData testRootData() {
  NodeRootData root;
  root.roles = 0x04;
  root.deviceLabel = "Bar";
  root.softwareVersion = {0x00010203, "1.2.3"};
  root.modelDescription = "Test node";
  root.network.present = true;
  root.network.macAddress = {0x02, 0, 0, 0, 0, 0x20};
  root.network.ipv4Mode = 0;
  root.network.ipv4Address = kNodeAddress.value();
  root.network.ipv4Netmask = 0xFFFFFF00;
  root.network.ipv4Gateway = IPv4::fromOctets(10, 72, 0, 1).value();
  root.network.activeIpv4 = {kNodeAddress.value(), 0xFFFFFF00, 0};
  return root;
}

inline NodeEndpointData testEndpointData() {
  NodeEndpointData endpoint;
  endpoint.endpoint = 1;
  endpoint.universe = 1;
  endpoint.label = "Out";
  endpoint.capabilities = 0x0F;
  endpoint.direction = 0x05;  // output, RDM on
  endpoint.rdmQueue = {4, 2};
  return endpoint;
}

// An E1.20 GET command to the node's responder (command class 0x20).
inline std::vector<uint8_t> rdmCommand(uint16_t pid = 0x0060) {
  // The length byte counts these 24 bytes and leaves out the two checksum bytes appended below, so
  // the frame ends up 26 bytes long.
  std::vector<uint8_t> frame(24, 0);
  frame[0] = 0xCC;
  frame[1] = 0x01;
  frame[2] = 24;
  frame[20] = 0x20;
  frame[21] = uint8_t(pid >> 8);
  frame[22] = uint8_t(pid);
  // The checksum is the 16-bit sum of the bytes before it, high byte first. For the default pid
  // that is 0xCC + 0x01 + 0x18 + 0x20 + 0x60 = 0x0165, so the frame ends in 01 65. Any change to
  // the header bytes has to come before this sum.
  uint16_t sum = 0;
  for (uint8_t byte : frame) sum = uint16_t(sum + byte);
  frame.push_back(uint8_t(sum >> 8));
  frame.push_back(uint8_t(sum));
  return frame;
}

// The defaults span the whole TUID range and all endpoints, so a test narrows low, high or
// endpoint when it wants the node left out.
struct TestPoll {
  Tuid low{};
  Tuid high = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  uint16_t endpoint = kPollAllEndpoints;
  uint8_t level = 0;
  uint8_t mode = kSecurityModeSecure;
  uint32_t session = 1;
  uint32_t sequence = 1;
  uint16_t messageId = 0x4242;
  std::string scope = "local";
  std::array<uint8_t, 32> key = managerGlobalKey();
};

// Returns an empty vector when buildPoll refuses the request, and deliver then yields nullopt for
// it.
inline std::vector<uint8_t> pollDatagram(const TestPoll& p) {
  ManagerPollRequest request;
  request.managerTuid = kPollingManagerTuid;
  request.tuidRangeLow = p.low;
  request.tuidRangeHigh = p.high;
  request.targetEndpoint = p.endpoint;
  request.queryLevel = p.level;
  request.securityMode = p.mode;
  request.sessionId = p.session;
  request.sequenceNumber = p.sequence;
  request.messageId = p.messageId;
  request.scope = p.scope;
  std::optional<BuiltPacket> built = buildPoll(request, p.key);
  return built ? built->datagram : std::vector<uint8_t>{};
}

using TlvList = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;
// The value of a TLV that asks for its type.
inline const std::vector<uint8_t> kRead;

// The two endpoints go to different places: endpoint ends up in the URI, senderEndpoint in the
// last two bytes of the sender id.
struct TestRequest {
  uint16_t endpoint = 0;  // of the URI
  TlvList tlvs;
  uint8_t mode = kSecurityModeSecure;
  uint32_t session = 1;
  uint32_t sequence = 1;
  uint16_t manufacturerCode = 0;
  uint16_t senderEndpoint = 0;
  uint16_t messageId = 0x5151;
  std::vector<uint8_t> token;
  Tuid target = kTestNodeTuid;
  std::string scope = "local";
  std::array<uint8_t, 32> key = managerLocalKey();
};

inline std::vector<uint8_t> requestDatagram(const TestRequest& r) {
  MessageSpec spec;
  spec.uri = managerUri({r.target, r.endpoint}, r.scope);
  spec.mode = r.mode;
  // The six TUID bytes fill the front of the sender id and the endpoint follows with its high byte
  // first: senderEndpoint 0x0102 gives 01 02 in bytes 6 and 7.
  std::copy(kPollingManagerTuid.begin(), kPollingManagerTuid.end(), spec.sender.begin());
  spec.sender[6] = uint8_t(r.senderEndpoint >> 8);
  spec.sender[7] = uint8_t(r.senderEndpoint);
  spec.session = r.session;
  spec.sequence = r.sequence;
  spec.manufacturerCode = r.manufacturerCode;
  spec.messageId = r.messageId;
  spec.token = r.token;
  // TLVs are encoded in list order and repeated types are kept, so a test can send duplicates or
  // an unusual order on purpose.
  for (const auto& [tid, value] : r.tlvs) {
    const std::vector<uint8_t> bytes = tlvBytes(tid, value);
    spec.payload.insert(spec.payload.end(), bytes.begin(), bytes.end());
  }
  spec.key = r.key;
  return buildDatagram(spec);
}

// A datagram as the dispatcher hands it on: parsed, with its topic. Moving keeps the
// datagram's buffer, so the parsed views stay valid; copying would not, so it is not allowed.
struct Delivered {
  // Owns the bytes that the views in packet point into, so it must not be resized or reassigned
  // once packet is filled.
  std::vector<uint8_t> datagram;
  ParsedPacket packet;
  Topic topic;
  ConnectionInfo source;

  Delivered() = default;
  Delivered(Delivered&&) = default;
  Delivered& operator=(Delivered&&) = default;
  Delivered(const Delivered&) = delete;
  Delivered& operator=(const Delivered&) = delete;

  DispatchContext context() const { return {source, datagram, packet, topic}; }
};

inline std::optional<Delivered> deliver(std::vector<uint8_t> datagram,
                                        IPv4 from = kManagerAddress) {
  Delivered out;
  // The bytes move into their final owner before they are parsed; the views then refer to the
  // buffer that travels with the result.
  out.datagram = std::move(datagram);
  std::optional<ParsedPacket> packet = parsePacket(out.datagram);
  if (!packet) return std::nullopt;
  // The topic is read while packet still holds its URI, that is, before the move below.
  std::optional<Topic> topic = parseTopic(packet->uri);
  if (!topic) return std::nullopt;
  out.packet = std::move(*packet);
  out.topic = std::move(*topic);
  out.source = sourceAt(from);
  return out;
}

// An empty result can mean a datagram that does not parse as well as one without TLVs.
inline std::vector<uint16_t> tidsOf(const std::vector<uint8_t>& datagram) {
  std::vector<uint16_t> tids;
  if (std::optional<ParsedPacket> packet = parsePacket(datagram))
    for (const Tlv& tlv : packet->tlvs) tids.push_back(tlv.tid);
  return tids;
}

// Returns a copy of the first TLV with this type, so the value outlives the datagram. An empty
// vector means the TLV is there with no value; nullopt means that it is absent or that the
// datagram does not parse.
inline std::optional<std::vector<uint8_t>> tlvValue(const std::vector<uint8_t>& datagram,
                                                    uint16_t tid) {
  if (std::optional<ParsedPacket> packet = parsePacket(datagram))
    for (const Tlv& tlv : packet->tlvs)
      if (tlv.tid == tid) return std::vector<uint8_t>(tlv.value.begin(), tlv.value.end());
  return std::nullopt;
}

}  // namespace signet::test
