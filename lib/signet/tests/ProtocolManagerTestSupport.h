#pragma once

// A protocol manager on a fake socket layer and clock with a real device graph, configured
// for scope "local" with one key set, and a node that speaks to it.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Dispatcher.h"
#include "ManagerServiceTestSupport.h"
#include "ManagerTestSupport.h"
#include "OVSocketManager.h"
#include "ProtocolManager.h"
#include "UnifiedDeviceManager.h"

namespace signet::test {

inline constexpr IPv4 kNodeIp = IPv4::fromOctets(10, 0, 0, 20);

inline std::vector<KeySet> studioKeys() {
  std::vector<KeySet> sets;
  sets.push_back(derivedKeySet(11, "studio"));
  return sets;
}

inline ManagerConfig managerConfig(uint8_t mode = kSecurityModeSecure) {
  ManagerConfig config;
  config.tuid = kManagerTuid;
  config.securityMode = mode;
  config.roleCode = 12;
  config.deviceLabel = "Marlix";
  config.modelDescription = "Marlix";
  return config;
}

struct ManagerBench {
  explicit ManagerBench(bool configure = true, std::shared_ptr<Dispatcher> dispatcher = {}) {
    ManagerServiceOptions options;
    options.randomWord = random.function();
    options.snoopPolls = false;
    options.replayClock = [this] { return steadyNanos; };
    manager = std::make_unique<ProtocolManager>(clock, sockets, std::move(dispatcher), options);
    manager->setUnifiedDeviceManager(&graph);
    if (!configure) return;
    manager->setConfiguration(managerConfig());
    manager->setScopes({"local"});
    manager->setKeySets(studioKeys());
  }
  ~ManagerBench() { manager.reset(); }

  fakes::FakeUdpSocket* socket() {
    return factory.created.empty() ? nullptr : factory.created.back();
  }

  // A node message from the genuine node, signed with the key set's citizen key.
  void nodeSays(NodeMessage message, IPv4 from = kNodeIp) {
    const KeySet keys = derivedKeySet(11, "studio");
    std::copy(keys.citizenKey.bytes().begin(), keys.citizenKey.bytes().end(), message.key.begin());
    message.sequence = ++sequence;
    socket()->receive(from, nodeDatagram(message), kNodeGroup);
  }

  UnifiedDevice* nodeDevice() {
    const std::optional<Uuid> uuid = manager->bridge().nodeUuid(kNodeTuid);
    return uuid ? graph.findByUuid(*uuid) : nullptr;
  }

  fakes::FakeUdpSocketFactory factory;
  OVSocketManager sockets{factory, SocketBindingMode::Direct};
  ManualClock clock;
  int64_t steadyNanos = 5'000'000'000;
  ScriptedRandom random;
  UnifiedDeviceManager graph;
  std::unique_ptr<ProtocolManager> manager;
  uint32_t sequence = 0;
};

}  // namespace signet::test
