// Art-Net DMX from OLA's olad in a second network namespace reaches the DMX universe monitor:
// olad broadcasts ArtDmx for its output port, a stand-in for the Art-Net engine's ArtDmx
// intake feeds the Art-Net input of the Port-Address, and the monitor publishes the levels.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ArtNetInput.h"
#include "BoostUdpFactory.h"
#include "DmxMonitorPeerFakes.h"
#include "DmxUniverseMonitor.h"
#include "IWsBroadcaster.h"
#include "IWsSubscriptionStore.h"
#include "NetworkNamespace.h"
#include "OVSocketManager.h"
#include "OVX86NetworkLinkManager.h"
#include "OlaPeer.h"
#include "SacnMulticastRegistry.h"
#include "UniverseInputTable.h"
#include "UniverseManager.h"

namespace {

// Runs one ArtDmx path end to end across two network namespaces joined by a veth pair. olad
// broadcasts from the peer side, the UDP receive handler passes each datagram to a small parser,
// and the parser feeds the input that the monitor's subscription watches. Receiving and checking
// meet through a counter under a mutex, and the test then runs one monitor pass by hand and reads
// the last published document. The order matters: subscribe, send, wait for the count, let the
// handler finish, run the pass.
constexpr uint16_t kArtNetPort = 6454;

using dmx_test::Broadcaster;
using dmx_test::Subscriptions;

// The Art-Net engine's ArtDmx intake, as far as the monitor needs it: header, OpCode 0x5000,
// Port-Address from SubUni and Net, Length, data from offset 18.
class ArtDmxIntake {
 public:
  void handle(const ConnectionInfo& info, std::span<const uint8_t> bytes) {
    static const uint8_t header[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
    // The size test comes first because the reads below go up to offset 17 unchecked.
    if (bytes.size() < 18 || !std::equal(header, header + 8, bytes.begin())) return;
    if ((bytes[8] | bytes[9] << 8) != 0x5000) return;
    // The low byte comes first and the top bit of the high byte is dropped: bytes 0x01, 0x82 give
    // 0x0201, or 513.
    const uint16_t portAddress = uint16_t((bytes[15] & 0x7F) << 8 | bytes[14]);
    // Length is high byte first and is cut to the data that arrived, so a overlong claim can't
    // read past the datagram.
    const size_t length =
        std::min<size_t>({size_t(bytes[16] << 8 | bytes[17]), bytes.size() - 18, DmxUniverseSlots});
    {
      std::lock_guard lock(mutex);
      // Counted before the input takes the levels, so a woken waiter can still be ahead of them.
      ++seen[portAddress];
    }
    changed.notify_all();
    UniverseManager* manager = UniverseManager::instance();
    if (!manager) return;
    UniverseManager::GraphLock graph;
    // Without an Art-Net input at this address the cast gives null and the packet is only counted.
    if (auto* input = dynamic_cast<ArtNetInput*>(
            manager->findOwner({UniverseAddress::ArtNetInputKind, 0, portAddress})))
      input->inputUniverse(uint16_t(length), bytes.data() + 18, info.sourceIp, bytes[12]);
  }
  bool waitFor(uint16_t portAddress, int count) {
    std::unique_lock lock(mutex);
    // Indexing adds a zero entry for an address not yet seen, so a time-out can list "1:0".
    return changed.wait_for(lock, std::chrono::seconds(5),
                            [&] { return seen[portAddress] >= count; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::map<uint16_t, int> seen;
};

TEST(DmxUniverseMonitorPeer, ArtDmxFromOlaReachesTheMonitor) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  mx::test::NetnsTestbed bed;
  auto& ours = bed.addNamespace("ours");
  auto& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "mxm0", peer, "mxm1");
  ours.addAddress("mxm0", "10.73.0.1/24");
  peer.addAddress("mxm1", "10.73.0.2/24");

  int64_t now = 1'700'000'000'000'000;
  UniverseManager manager{[&now] { return now; }};
  SacnMulticastRegistry memberships;
  UniverseInputTable inputs(&memberships);
  Subscriptions subscriptions;
  Broadcaster broadcaster;
  ArtDmxIntake intake;
  std::unique_ptr<OVX86NetworkLinkManager> links;
  std::unique_ptr<BoostUdpFactory> factory;
  std::unique_ptr<OVSocketManager> sockets;
  OVUdpSocket* udp = nullptr;
  // A socket belongs to the namespace it is created in, so the socket layer is built inside this
  // one.
  ours.run([&] {
    links = std::make_unique<OVX86NetworkLinkManager>();
    factory = std::make_unique<BoostUdpFactory>();
    sockets = std::make_unique<OVSocketManager>(*factory, SocketBindingMode::PerLink);
    udp = sockets->openUdpSocket(kArtNetPort);
    udp->setReceiveHandler(
        [&](ConnectionInfo& info, std::span<const uint8_t> bytes) { intake.handle(info, bytes); });
  });
  ASSERT_NE(udp, nullptr);

  {
    DmxUniverseMonitor monitor({nullptr, &inputs, &subscriptions, &broadcaster, nullptr, nullptr},
                               {});
    const std::string topic = "network/dmx-universe/artnet/1";
    subscriptions.topics.insert(topic);
    ASSERT_TRUE(monitor.subscribe(topic, "s1").ok);

    mx::test::OlaPeerOptions options;
    options.artnetIp = "10.73.0.2";
    options.artnetAlwaysBroadcast = true;
    mx::test::OlaPeer ola(peer, options);
    // olad's first Art-Net output port sends Port-Address 1.
    ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1);
    ASSERT_TRUE(ola.setDmx(1, {1, 2, 3, 255}).ok());
    // The message lambda runs only on failure, after waitFor has released the mutex it locks
    // again.
    ASSERT_TRUE(intake.waitFor(1, 1)) << [&] {
      std::string seen;
      std::lock_guard lock(intake.mutex);
      for (auto [address, count] : intake.seen)
        seen += std::to_string(address) + ":" + std::to_string(count) + " ";
      return "ArtDmx seen for " + seen + "\n" + ola.log();
    }();
    { std::lock_guard settle(*udp->intakeLock()); }
    monitor.runPass();

    std::lock_guard lock(broadcaster.mutex);
    ASSERT_FALSE(broadcaster.documents.empty());
    const nlohmann::json& payload = broadcaster.documents.back()["payload"];
    EXPECT_EQ(payload["protocol"], "artnet");
    EXPECT_EQ(payload["universeId"], 1);
    EXPECT_EQ(payload["slots"][0], 1);
    EXPECT_EQ(payload["slots"][3], 255);
    // A lower bound, since the frame may carry more slots than the four set.
    EXPECT_GE(payload["length"].get<int>(), 4);
    EXPECT_GE(payload["stats"]["packetCount"].get<int>(), 1);
    EXPECT_EQ(payload["stale"], false);
  }
  // The socket manager holds a reference to the factory, so it goes first.
  sockets.reset();
  factory.reset();
  ours.run([&] { links.reset(); });
}

}  // namespace
