#pragma once

// Node datagrams and a manager on a fake clock for the intake and building tests.

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ConnectionInfo.h"
#include "Manager.h"
#include "PacketWriter.h"
#include "SignetTestMessages.h"
#include "TlvCodec.h"
#include "Topic.h"

namespace signet::test {

inline constexpr Tuid kOwnTuid = {0x7F, 0xF0, 0x00, 0x00, 0x00, 0x99};
inline constexpr Tuid kNodeTuid = {0x53, 0x49, 0x47, 0x00, 0x00, 0x01};

inline KeySet testKeySet(uint8_t seed, std::string name = "studio", std::string label = "Studio") {
  KeySet set;
  set.name = std::move(name);
  set.label = std::move(label);
  set.citizenKey = SecretKey(testKey(seed));
  set.managerGlobalKey = SecretKey(testKey(uint8_t(seed + 1)));
  set.k0 = SecretKey(testKey(uint8_t(seed + 2)));
  return set;
}

inline std::vector<uint8_t> u16be(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline std::vector<uint8_t> u32be(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline std::vector<uint8_t> identityValue(const Tuid& tuid, uint32_t soem = 0x7FF00001,
                                          uint16_t changeCount = 0) {
  return cat({{tuid.begin(), tuid.end()}, u32be(soem), u16be(changeCount)});
}
inline std::vector<uint8_t> textValue(const std::string& text) {
  std::vector<uint8_t> out{0};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

struct NodeMessage {
  std::string uri;
  uint8_t mode = kSecurityModeSecure;
  Tuid sender = kNodeTuid;
  uint16_t senderEndpoint = 0;
  uint16_t manufacturerCode = 0;
  uint32_t session = 1;
  uint32_t sequence = 1;
  uint16_t messageId = 0x2222;
  std::vector<uint8_t> token;
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> tlvs;
  std::array<uint8_t, 32> key = testKey(5);
};

inline std::vector<uint8_t> payloadOf(const NodeMessage& m) {
  std::vector<uint8_t> payload;
  for (const auto& [tid, value] : m.tlvs) {
    auto bytes = tlvBytes(tid, value);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  }
  return payload;
}

inline std::vector<uint8_t> nodeDatagram(const NodeMessage& m) {
  MessageSpec spec;
  spec.uri = m.uri;
  spec.mode = m.mode;
  std::copy(m.sender.begin(), m.sender.end(), spec.sender.begin());
  spec.sender[6] = uint8_t(m.senderEndpoint >> 8);
  spec.sender[7] = uint8_t(m.senderEndpoint);
  spec.session = m.mode == kSecurityModeSecure ? m.session : 0;
  spec.sequence = m.mode == kSecurityModeSecure ? m.sequence : 0;
  spec.manufacturerCode = m.manufacturerCode;
  spec.messageId = m.messageId;
  spec.token = m.token;
  spec.payload = payloadOf(m);
  spec.key = m.key;
  if (m.mode != kSecurityModeOffboarded) return buildDatagram(spec);
  SecurityHeader header;
  header.securityMode = kSecurityModeOffboarded;
  header.senderId = spec.sender;
  PacketWriter writer;
  uint16_t last = 0;
  writer.writeHeader(spec.messageId);
  writer.writeUriPath(uriPathSegments(spec.uri), last);
  writer.writeSecurityOptions(header);
  writer.writePayload(spec.payload);
  return writer.take();
}

// A node's summary at endpoint 0 of scope "local".
inline NodeMessage summaryMessage(const Tuid& tuid = kNodeTuid, const std::string& name = "Bar") {
  NodeMessage m;
  m.uri = nodeUri({tuid, 0}, "local");
  m.sender = tuid;
  m.tlvs = {{0x0002, identityValue(tuid)},
            {0x0605, textValue(name)},
            {0x0603, {1}},
            {0x0609, u32be(1)},
            {0x0602, u16be(2)}};
  return m;
}

inline NodeMessage endpointMessage(uint16_t endpoint,
                                   std::vector<std::pair<uint16_t, std::vector<uint8_t>>> tlvs) {
  NodeMessage m;
  m.uri = nodeUri({kNodeTuid, endpoint}, "local");
  m.senderEndpoint = endpoint;
  m.tlvs = std::move(tlvs);
  return m;
}

inline NodeMessage lostMessage() {
  NodeMessage m;
  m.uri = nodeLostUri(kNodeTuid, "local");
  m.tlvs = {{0x0002, identityValue(kNodeTuid)},
            {0x0603, {1}},
            {0x0609, u32be(1)},
            {0x0602, u16be(2)},
            {0x0606, {0}}};
  return m;
}

inline NodeMessage beaconMessage() {
  NodeMessage m;
  m.uri = localNodeBeaconUri(kNodeTuid);
  m.mode = kSecurityModeOffboarded;
  m.tlvs = {{0x0002, identityValue(kNodeTuid)},
            {0x0605, textValue("Fresh")},
            {0x0609, u32be(1)},
            {0x0602, u16be(1)}};
  return m;
}

inline ConnectionInfo sourceAt(IPv4 address, uint16_t port = 5683) {
  ConnectionInfo info;
  info.sourceIp = address;
  info.sourcePort = port;
  return info;
}

// One complete E1.20 frame with `pdl` parameter bytes and a correct checksum.
inline std::vector<uint8_t> rdmFrame(uint8_t pdl = 0, bool breakChecksum = false) {
  std::vector<uint8_t> frame(24 + pdl, 0);
  frame[0] = 0xCC;
  frame[1] = 0x01;
  frame[2] = uint8_t(24 + pdl);
  frame[20] = 0x21;  // GET_COMMAND_RESPONSE
  frame[23] = pdl;
  uint16_t sum = 0;
  for (uint8_t byte : frame) sum = uint16_t(sum + byte);
  if (breakChecksum) ++sum;
  frame.push_back(uint8_t(sum >> 8));
  frame.push_back(uint8_t(sum));
  return frame;
}

// A secure (or open) manager on fake clocks that records every callback.
inline const IPv4 kPeer = IPv4::fromOctets(10, 72, 0, 2);
inline const IPv4 kOtherPeer = IPv4::fromOctets(10, 72, 0, 3);

struct IntakeFixture {
  int64_t now = 1'700'000'000'000'000;
  int64_t steadyNanos = 5'000'000'000;
  std::vector<KeySet> keySets;
  std::unique_ptr<Manager> manager;
  std::vector<ObservedDevice> observed;
  std::vector<std::tuple<uint16_t, IPv4, std::string>> events;
  std::vector<RdmTodUpdate> tods;
  std::vector<RdmResponseUpdate> responses;
  std::vector<std::pair<DiscoveredNode, uint16_t>> statusNodes;

  explicit IntakeFixture(uint8_t mode = kSecurityModeSecure) {
    keySets.push_back(testKeySet(90, "other", "Other"));
    keySets.push_back(testKeySet(5));
    ManagerConfig config;
    config.tuid = kOwnTuid;
    config.securityMode = mode;
    manager = std::make_unique<Manager>(
        config, [this] { return now; }, nullptr, [this] { return steadyNanos; });
    manager->setObservedDeviceCallback([this](const ObservedDevice& d) { observed.push_back(d); });
    manager->setSecurityEventCallback([this](uint16_t code, IPv4 source, const std::string& uri) {
      events.emplace_back(code, source, uri);
    });
    manager->setRdmTodCallback([this](const RdmTodUpdate& u) { tods.push_back(u); });
    manager->setRdmResponseCallback([this](const RdmResponseUpdate& u) { responses.push_back(u); });
    manager->setDiscoveredNodeCallback([this](const DiscoveredNode& n, uint16_t id, ByteView) {
      statusNodes.emplace_back(n, id);
    });
  }

  std::optional<DiscoveryUpdate> feed(const std::vector<uint8_t>& datagram, IPv4 from = kPeer,
                                      uint16_t port = 40001) {
    return manager->handleIncomingPacket(sourceAt(from, port), datagram, keySets);
  }
  std::optional<DiscoveryUpdate> feed(const NodeMessage& m, IPv4 from = kPeer) {
    return feed(nodeDatagram(m), from);
  }
};

}  // namespace signet::test
