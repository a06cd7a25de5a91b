#pragma once

// A monitor on a fake port-5683 socket with a real universe graph, a registry of its own and
// a steady clock the test moves; senders whose messages it seals.

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Dispatcher.h"
#include "OVSocketManager.h"
#include "OVSystemTimeInterface.h"
#include "ObservedUniverseRegistry.h"
#include "SignetMonitorService.h"
#include "SignetTestMessages.h"
#include "SocketLayerFakes.h"
#include "TestSupport.h"
#include "Topic.h"
#include "UniverseInput.h"
#include "UniverseManager.h"

namespace signet_monitor::test {

using signet::test::MessageSpec;
using signet::test::testKey;
using signet::test::tlvBytes;

inline constexpr int64_t kSecond = 1'000'000'000;
inline constexpr int64_t kStartMicros = 1'700'000'000'000'000;

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
inline std::vector<uint8_t> levelsTlv(std::vector<uint8_t> levels) {
  return tlvBytes(0x0101, levels);
}
inline std::vector<uint8_t> prioritiesTlv(std::vector<uint8_t> priorities) {
  return tlvBytes(0x0102, priorities);
}
inline std::vector<uint8_t> previewTlv(std::vector<uint8_t> data) { return tlvBytes(0x0103, data); }
// Universe announcement: universe, kind (1 sends, 2 stops), group, announced endpoint.
inline std::vector<uint8_t> announcementTlv(uint16_t universe, uint8_t kind, IPv4 group,
                                            uint16_t endpoint) {
  const uint32_t g = group.value();
  return tlvBytes(
      0x0203, {uint8_t(universe >> 8), uint8_t(universe), kind, uint8_t(g >> 24), uint8_t(g >> 16),
               uint8_t(g >> 8), uint8_t(g), uint8_t(endpoint >> 8), uint8_t(endpoint)});
}

inline signet::SenderId senderId(uint8_t device, uint16_t endpoint) {
  return {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, device, uint8_t(endpoint >> 8), uint8_t(endpoint)};
}
inline IPv4 senderIp(uint8_t device) { return IPv4::fromOctets(10, 0, 0, device); }

inline std::vector<signet::SecretKey> keysOf(std::initializer_list<uint8_t> seeds) {
  std::vector<signet::SecretKey> keys;
  for (uint8_t seed : seeds) keys.emplace_back(signet::Bytes32View(testKey(seed)));
  return keys;
}

// A level, preview or node message from device `device`, sealed with the sender key (level,
// preview) or the citizen key (node).
inline MessageSpec levelFrom(uint8_t device, uint16_t universe, std::vector<uint8_t> payload,
                             uint16_t endpoint = 1) {
  MessageSpec spec;
  spec.uri = "/sig-net/v1/local/level/" + std::to_string(universe);
  spec.mode = signet::kSecurityModeSecure;
  spec.sender = senderId(device, endpoint);
  spec.session = 1;
  spec.payload = std::move(payload);
  spec.key = testKey(1);
  return spec;
}
inline MessageSpec previewFrom(uint8_t device, uint16_t universe, std::vector<uint8_t> payload) {
  MessageSpec spec = levelFrom(device, universe, std::move(payload));
  spec.uri = "/sig-net/v1/local/preview/" + std::to_string(universe);
  return spec;
}
inline MessageSpec nodeFrom(uint8_t device, std::vector<uint8_t> payload) {
  MessageSpec spec = levelFrom(device, 1, std::move(payload), 0);
  signet::EndpointAddress address;
  std::copy(spec.sender.begin(), spec.sender.begin() + 6, address.tuid.begin());
  spec.uri = signet::nodeUri(address, "local");
  spec.key = testKey(2);
  return spec;
}

// Sender keys come from seed 1, citizen keys from seed 2.
struct MonitorRig {
  MonitorRig() { configure(); }

  void configure(bool open = false, std::vector<std::string> scopes = {"local"}) {
    monitor.configure(keysOf({1}), keysOf({2}), scopes, open);
    sequences.clear();
  }

  // The sequence goes up per sender unless the spec names one.
  void send(MessageSpec spec, IPv4 from) {
    if (spec.mode == signet::kSecurityModeSecure && spec.sequence == 0)
      spec.sequence = ++sequences[spec.sender];
    socket.receive(from, signet::test::buildDatagram(spec));
  }
  void send(const MessageSpec& spec) { send(spec, senderIp(spec.sender[5])); }

  std::vector<uint8_t> frame(const UniverseInput& of) const {
    const SlotBuffer buffer = of.frameSnapshot();
    return {buffer.data.begin(), buffer.data.begin() + buffer.length};
  }
  std::vector<uint8_t> frame() const { return frame(input); }

  const ObservedUniverse* observed(ObservedUniverseList list, uint16_t universe) {
    snapshot = registry.snapshot(3600, ObservedSnapshotDetail::Senders);
    const std::vector<ObservedUniverse>& entries =
        list == ObservedUniverseList::Signet ? snapshot.signet : snapshot.signetPreview;
    for (const ObservedUniverse& entry : entries)
      if (entry.universe == universe) return &entry;
    return nullptr;
  }

  size_t joinsOf(IPv4 group) const {
    return std::count_if(socket.joins.begin(), socket.joins.end(),
                         [&](const auto& join) { return join.first == group; });
  }
  size_t leavesOf(IPv4 group) const {
    return std::count_if(socket.leaves.begin(), socket.leaves.end(),
                         [&](const auto& leave) { return leave.first == group; });
  }

  testing_support::ManualClock clock{kStartMicros};
  UniverseManager universes{[this] { return clock.now(); }};
  int64_t steady = 5'000 * kSecond;
  fakes::FakeUdpSocket socket;
  std::shared_ptr<signet::Dispatcher> dispatcher = std::make_shared<signet::Dispatcher>(socket);
  ObservedUniverseRegistry registry{[this] { return steady; }};
  Service monitor{dispatcher, ServiceOptions{&registry, [this] { return steady; }}};
  UniverseInput input;
  std::map<signet::SenderId, uint32_t> sequences;
  ObservedUniverseSnapshot snapshot;
};

}  // namespace signet_monitor::test
