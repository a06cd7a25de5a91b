/*
 * Feeds built datagrams through the dispatcher into a port and keeps the results for a test to
 * read. Levels the port publishes end up in the node as copied frames, while reports about
 * universes seen end up in the fake registry. Time is a plain counter that the manager reads
 * through a lambda, so a source ages only when a test moves it.
 */
#pragma once

// A universe graph with one sACN port watched on universe 1, the sACN socket's multicast
// registry over a fake socket, a dispatcher and a node that records what the port publishes.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "IObservedUniverseRegistry.h"
#include "SacnDispatcher.h"
#include "SacnInputPort.h"
#include "SacnMulticastRegistry.h"
#include "SacnTestPackets.h"
#include "SocketLayerFakes.h"
#include "UniverseManager.h"

namespace sacn_test {

constexpr int64_t kStart = 1'700'000'000'000'000;

class RecordingNode : public UniverseGraphNode {
 public:
  void onFrame(const UniverseFrame& frame) override {
    // The bytes are copied, so a later frame can't change an earlier record; a frame of length 0
    // still adds an empty entry.
    frames.emplace_back(frame.data, frame.data + frame.length);
  }
  void onSourceTimedOut(UniverseOwner*) override { ++timeouts; }
  std::vector<std::vector<uint8_t>> frames;
  int timeouts = 0;
};

class FakeObservedRegistry : public IObservedUniverseRegistry {
 public:
  struct Record {
    ObservedUniverseList list;
    uint16_t universe;
    uint16_t slotCount;
    IPv4 source;
    std::optional<uint8_t> priority;
    std::optional<std::string> name;  // the whole field as handed over
  };
  using IObservedUniverseRegistry::record;
  void record(ObservedUniverseList list, uint16_t universe, uint16_t slotCount, IPv4 source,
              const ObservedSenderReport& report) override {
    std::lock_guard lock(mutex);
    std::optional<std::string> name;
    if (report.name) name.emplace(report.name->begin(), report.name->end());
    records.push_back({list, universe, slotCount, source, report.priority, std::move(name)});
  }
  // Nothing is removed, so records stays the full history of calls.
  void forgetSource(ObservedUniverseList, uint16_t, IPv4) override {}
  void forgetUniverse(ObservedUniverseList, uint16_t) override {}
  using IObservedUniverseRegistry::snapshot;
  ObservedUniverseSnapshot snapshot(int windowSeconds,
                                    ObservedSnapshotDetail detail) const override {
    std::lock_guard lock(mutex);
    lastWindow = windowSeconds;
    lastDetail = detail;
    return snapshotValue;
  }
  mutable std::mutex mutex;
  std::vector<Record> records;
  ObservedUniverseSnapshot snapshotValue;
  mutable int lastWindow = 0;
  mutable ObservedSnapshotDetail lastDetail = ObservedSnapshotDetail::Sources;
};

inline const IPv4 kSourceA = IPv4::fromOctets(10, 0, 0, 2);
inline const IPv4 kSourceB = IPv4::fromOctets(10, 0, 0, 3);

class SacnFixture : public ::testing::Test {
 protected:
  SacnFixture() {
    memberships.setSocket(&socket);
    // The 0 stands for the port itself; its two sources carry 1 and 2 in that place.
    manager.moveOwner(&port, {UniverseAddress::SacnInputKind, 0, 1});
    manager.addOwner(&port);
    manager.connectNode(&port, &node);
  }

  void receive(const std::vector<uint8_t>& datagram, IPv4 source = kSourceA) {
    ConnectionInfo info;
    info.sourceIp = source;
    info.localIp = IPv4::fromOctets(10, 0, 0, 1);
    // The destination stays that of universe 1 even for other universes, because routing goes by
    // the universe field in the packet.
    info.destinationIp = IPv4::fromOctets(239, 255, 0, 1);
    dispatcher.handleBuffer(datagram.data(), datagram.size(), info);
  }
  void send(DataPacketFields fields, IPv4 source = kSourceA) {
    receive(dataPacket(fields), source);
  }
  // The clock moves first, so the tick sees the new age; changing now alone skips the time-out
  // check.
  void advance(int64_t micros) {
    now += micros;
    manager.tick();
  }
  std::vector<uint8_t> lastFrame() const {
    return node.frames.empty() ? std::vector<uint8_t>{} : node.frames.back();
  }

  // Declared before the manager, whose lambda reads it. Destruction runs in reverse, so the port
  // goes before the registries and the manager.
  int64_t now = kStart;
  UniverseManager manager{[this] { return now; }};
  fakes::FakeUdpSocket socket;
  SacnMulticastRegistry memberships;
  FakeObservedRegistry observed;
  SacnDispatcher dispatcher{SacnReceiveContext{&observed}};
  SacnInputPort port;
  RecordingNode node;
};

}  // namespace sacn_test
