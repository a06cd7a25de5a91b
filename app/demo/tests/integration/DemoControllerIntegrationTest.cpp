#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "../DemoRuntimeTestAccess.h"
#include "../DemoSceneFixtures.h"
#include "CapturedLogLines.h"
#include "DemoRuntime.h"
#include "DemoSignetKeys.h"
#include "DemoVenueScene.h"
#include "DemoWaveforms.h"
#include "Keldra.h"
#include "NetworkController.h"
#include "OVController.h"
#include "OvNetworkManagers.h"
#include "SignetControllerSupport.h"
#include "SignetCredentialStore.h"
#include "SignetDeviceInfo.h"
#include "SignetSettings.h"
#include "StoreTestSupport.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"
#include "UniverseAddress.h"
#include "UniverseGraphNode.h"

namespace {

using demotest::shippedScene;
using Json = nlohmann::json;
using namespace mx::demo;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Counts {
  size_t nodes = 0;
  size_t children = 0;  // behind a scene node, with a scene identity
  bool offlineSeen = false;
  size_t total = 0;
  size_t tolvex = 0;  // nodes the controller knows over Tolvex (printed only)
};

Counts countDevices(OVController& controller) {
  std::set<std::string> ips;
  for (const Json& device : shippedScene().at("devices")) ips.insert(device.at("ip"));
  Counts counts;
  std::set<std::string> seenIps;
  // The scene's identities of the RDM fixtures behind the nodes.
  std::set<std::pair<uint16_t, uint32_t>> sceneUids;
  for (const Json& device : shippedScene().at("devices")) {
    for (const Json& port : device.at("responderConfig").at("device").at("artnet").at("ports")) {
      for (const Json& fixture : port.value("rdm_devices", Json::array()))
        sceneUids.emplace(fixture.at("uid").at("manufacturer").get<uint16_t>(),
                          fixture.at("uid").at("device_id").get<uint32_t>());
    }
  }
  controller.unifiedDevices().forEachDevice([&](UnifiedDevice& device) {
    const UnifiedDeviceId& id = device.getId();
    const std::string ip = id.hasIp() ? StringFunctions::ipv4ToString(id.getIp()) : "";
    const bool child =
        device.getParent() != nullptr && device.getParent()->getId().hasIp() &&
        ips.count(StringFunctions::ipv4ToString(device.getParent()->getId().getIp()));
    if (child) {
      if (sceneUids.count({id.getRdmUid().manufacturerId, id.getRdmUid().deviceId}))
        ++counts.children;
    } else if (ips.count(ip)) {
      ++counts.nodes;
      seenIps.insert(ip);
    }
    if (ip == "10.42.0.24") counts.offlineSeen = true;
    if (!child && device.hasProtocol(UnifiedDevice::Protocol::TOLVEX)) ++counts.tolvex;
    ++counts.total;
    return true;
  });
  // Nodes by address: the open Sig-Net node, heard only as an observed sender under a secured
  // manager, may stand as a second device at its node's address.
  counts.nodes = seenIps.size();
  return counts;
}

// The scene's node and RDM fixture identities, as the rows spell their UIDs.
struct SceneUids {
  std::set<std::string> nodes;
  std::set<std::string> children;
};
std::string uidKey(uint16_t manufacturer, uint32_t device) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x%08x", manufacturer, device);
  return text;
}
// "7ff0:1" and "7FF0:00000001" alike.
std::string uidKey(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return text;
  try {
    return uidKey(uint16_t(std::stoul(text.substr(0, colon), nullptr, 16)),
                  uint32_t(std::stoul(text.substr(colon + 1), nullptr, 16)));
  } catch (const std::exception&) {
    return text;
  }
}
const SceneUids& sceneUids() {
  static const SceneUids uids = [] {
    SceneUids out;
    const Json& scene = shippedScene();
    const std::string offline = scene.value("network", Json::object()).value("offlineDeviceId", "");
    for (const Json& device : scene.at("devices")) {
      if (device.at("id") == offline) continue;
      out.nodes.insert(uidKey(device.at("rdmUid").get<std::string>()));
      for (const Json& port : device.at("responderConfig").at("device").at("artnet").at("ports"))
        for (const Json& fixture : port.value("rdm_devices", Json::array()))
          out.children.insert(uidKey(fixture.at("uid").at("manufacturer").get<uint16_t>(),
                                     fixture.at("uid").at("device_id").get<uint32_t>()));
    }
    return out;
  }();
  return uids;
}

// What the live view lists: the view's rows of scene nodes and fixtures.
Counts countRows(NetworkController& network) {
  Counts counts;
  for (const UIDevice& row : network.devices()) {
    const std::string uid = uidKey(row.getRdmUid());
    if (sceneUids().nodes.count(uid)) ++counts.nodes;
    if (sceneUids().children.count(uid)) ++counts.children;
    ++counts.total;
  }
  return counts;
}

constexpr std::chrono::seconds kDiscoveryWindow{60};

// Channel 0 of a universe as the controller's DMX input publishes it to a monitor tap.
class LevelTap : public UniverseGraphNode {
 public:
  void onFrame(const UniverseFrame& frame) override {
    if (frame.length == 0) return;
    level = frame.data[0];
    ++frames;
  }
  std::atomic<int> level{-1};
  std::atomic<uint64_t> frames{0};
};

// How far a level of a 0..255 saw moved forward from `from` to `to`, over one wrap at most.
int sawStep(int from, int to) { return (to - from + 256) % 256; }

// The scene's sACN saw: universe 17, channel 0 at the waveform's current phase.
const Json& sacnSaw() {
  for (const Json& generator : shippedScene().at("dmxGenerators")) {
    if (generator.at("protocol") == "sacn" && generator.at("waveform").at("type") == "saw")
      return generator;
  }
  throw std::runtime_error("the scene has no sACN saw");
}

// The server's controller over the demo rig, ticked as the tick thread does every 10 ms (the
// gate, the generators, the controller) on its own thread.
class DemoControllerIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("demo-controller-" + std::to_string(::getpid()));
    fs::remove_all(root);
    Keldra::configureInstance(store_test::optionsIn(store.path()));
    runtime = std::make_unique<DemoRuntime>(shippedScene(), root);
    installDemoTolvexRouter(*runtime, root);
    links = runtime->serverLinkManager();
    controller = runtime->createController();
    // The generators count from an epoch, as after the store seed, so the levels move.
    runtime->setSimulationEpochMicros(DemoRuntimeTestAccess(*runtime).clock().nowMicros());
    // The server's network controller over this controller, with the scene's device ids and
    // handed to the runtime as the demo program does; each rediscovery also notes what the
    // model held right after it.
    managers = std::make_unique<OvNetworkManagers>(*controller);
    network =
        NetworkController::createProduction(*managers, std::nullopt, [](const std::string& key) {
          return DemoVenueScene::uiUuidForStableKey(shippedScene(), key);
        });
    runtime->setNetworkRediscovery([this] {
      network->rediscoverNetwork();
      std::lock_guard guard(tickLock);
      const Counts left = countDevices(*controller);
      std::lock_guard noted(rediscoveryLock);
      afterRediscovery.push_back(left);
    });
    controller->setTolvexEnabled(true);
    controller->setDiscoveryWindowFinishedCallback([this] { windowEnded = true; });
    // The demo's start-up discovery window (by default the seed's start-up duration).
    controller->startDiscoveryWindow(window.count() * 1'000'000'000, false);
    ticker = std::thread([this] {
      while (!done) {
        runtime->waitWhilePaused();
        {
          std::lock_guard guard(tickLock);
          runtime->tickDmxGenerators();
          controller->tick();
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    // The view's rows, refreshed once a second as the server's refresh scheduler does.
    refresher = std::thread([this] {
      while (!done) {
        network->refreshNetwork();
        for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  void TearDown() override {
    runtime->stop();
    done = true;
    ticker.join();
    refresher.join();
    if (tapped) controller->tickLockedTaps().removeUniverseTap(tapAddress, &tap);
    network.reset();
    managers.reset();
    controller.reset();
    uninstallDemoTolvexRouter();
    runtime.reset();
    Keldra::shutdownInstance();
    fs::remove_all(root);
  }
  Counts counts() {
    std::lock_guard guard(tickLock);
    return countDevices(*controller);
  }
  // Waits (real time, at most `limit`) until the whole online venue is known.
  Counts waitForVenue(std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    Counts now = counts();
    while (!(now.nodes == 14 && now.children == 200) &&
           std::chrono::steady_clock::now() - start < limit) {
      std::this_thread::sleep_for(100ms);
      now = counts();
    }
    std::printf("after %lld ms: nodes %zu children %zu Tolvex %zu total %zu\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count(),
                now.nodes, now.children, now.tolvex, now.total);
    return now;
  }

  // Waits (real time, at most `limit`) until the view lists every online node and fixture.
  Counts waitForRows(std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    Counts now = countRows(*network);
    while (!(now.nodes == 14 && now.children == 200) &&
           std::chrono::steady_clock::now() - start < limit) {
      std::this_thread::sleep_for(100ms);
      now = countRows(*network);
    }
    std::printf("rows after %lld ms: nodes %zu children %zu total %zu\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count(),
                now.nodes, now.children, now.total);
    return now;
  }

  // Waits (real time, at most `limit`) until the controller knows the ten Tolvex gateways.
  size_t waitForTolvex(std::chrono::seconds limit) {
    const auto start = std::chrono::steady_clock::now();
    size_t known = counts().tolvex;
    while (known < 10 && std::chrono::steady_clock::now() - start < limit) {
      std::this_thread::sleep_for(100ms);
      known = counts().tolvex;
    }
    std::printf("after %lld ms: Tolvex %zu\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count(),
                known);
    return known;
  }
  // Taps the controller's input of the scene's sACN saw, as the DMX universe monitor does.
  void tapSacnSaw() {
    tapAddress = {UniverseAddress::SacnInputKind, 0, sacnSaw().at("universe").get<uint16_t>()};
    ASSERT_TRUE(controller->tickLockedTaps().addUniverseTap(tapAddress, &tap));
    tapped = true;
  }
  // Waits (real time) until the tap has seen `more` frames beyond `frames`.
  bool waitForFrames(uint64_t frames, uint64_t more, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (tap.frames < frames + more && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    return tap.frames >= frames + more;
  }
  // A reset, waited for (real time, at most 30 s) until the runtime runs again.
  void resetAndWait() {
    ASSERT_TRUE(runtime->reset());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (runtime->statusJson().at("state") == "resetting" &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(runtime->statusJson().at("state"), "running");
  }
  std::vector<Counts> rediscoveries() {
    std::lock_guard noted(rediscoveryLock);
    return afterRediscovery;
  }

  std::chrono::seconds window = kDiscoveryWindow;  // the start-up discovery window
  mx::test::CapturedLogLines log;
  store_test::TempFolder store;
  fs::path root;
  std::unique_ptr<DemoRuntime> runtime;
  std::shared_ptr<DemoNetworkLinkManager> links;
  std::unique_ptr<OVController> controller;
  std::unique_ptr<OvNetworkManagers> managers;
  std::shared_ptr<NetworkController> network;
  std::mutex rediscoveryLock;
  std::vector<Counts> afterRediscovery;
  LevelTap tap;
  UniverseAddress tapAddress;
  bool tapped = false;
  std::mutex tickLock;
  std::atomic<bool> done{false};
  std::atomic<bool> windowEnded{false};
  std::thread ticker;
  std::thread refresher;
};

TEST_F(DemoControllerIntegration, TheVenueIsFoundSurvivesAPauseAndComesBackAfterAReset) {
  Counts found = waitForVenue(kDiscoveryWindow);
  EXPECT_EQ(found.nodes, 14u);
  EXPECT_EQ(found.children, 200u);
  EXPECT_FALSE(found.offlineSeen);
  EXPECT_FALSE(windowEnded);
  // Every table holds the venue.
  EXPECT_TRUE(log.linesWith("table full").empty());
  EXPECT_TRUE(log.linesWith("map full").empty());

  // The gateways announce the Tolvex family's maker in their ArtPollReply, so the controller's
  // probe hands them to its Tolvex manager, which reads their pages through the in-process
  // client; the native fixtures announce another maker and stay Art-Net and RDM devices.
  size_t tolvexNodes = 0;
  for (const Json& device : shippedScene().at("devices")) {
    if (device.at("responderConfig").at("protocols").at("tolvex").value("enabled", false))
      ++tolvexNodes;
  }
  ASSERT_EQ(tolvexNodes, 10u);
  EXPECT_EQ(waitForTolvex(20s), 10u);

  // The saw's levels reach the controller's input and move with demo time.
  ASSERT_NO_FATAL_FAILURE(tapSacnSaw());
  ASSERT_TRUE(waitForFrames(0, 2, 2s));
  const int first = tap.level;
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(tap.level, first);

  // Demo time stands still through a pause, so nothing the controller knows expires and the
  // generators send nothing.
  runtime->pause();
  // A pass that got past the gate before the pause ends; the next waits at the gate.
  std::this_thread::sleep_for(100ms);
  { std::lock_guard guard(tickLock); }
  const int stoppedAt = tap.level;
  const uint64_t framesAtPause = tap.frames;
  for (int second = 0; second < 5; ++second) {
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(tap.frames, framesAtPause);
    EXPECT_EQ(tap.level, stoppedAt);
  }
  runtime->resume();
  // The first frame after the resume continues from the paused level: 5 s of the saw's 8 s
  // period would have moved it by some 160 levels.
  ASSERT_TRUE(waitForFrames(framesAtPause, 1, 2s));
  const Json& saw = sacnSaw().at("waveform");
  const double levelsPerSecond =
      saw.at("amplitude").get<double>() * 1000 / waveformPeriodMillis(saw);
  EXPECT_LE(sawStep(stoppedAt, tap.level), int(levelsPerSecond))
      << "paused at " << stoppedAt << ", resumed at " << tap.level;
  std::this_thread::sleep_for(1s);
  Counts afterPause = counts();
  EXPECT_EQ(afterPause.nodes, 14u);
  EXPECT_EQ(afterPause.children, 200u);

  // The reset empties the model through the network controller, and a new fleet answers for
  // the old one within the discovery time.
  ASSERT_NO_FATAL_FAILURE(resetAndWait());
  const std::vector<Counts> emptied = rediscoveries();
  ASSERT_EQ(emptied.size(), 1u);
  EXPECT_EQ(emptied[0].nodes, 0u);
  EXPECT_EQ(emptied[0].children, 0u);
  Counts afterReset = waitForVenue(kDiscoveryWindow);
  EXPECT_EQ(afterReset.nodes, 14u);
  EXPECT_EQ(afterReset.children, 200u);
  EXPECT_FALSE(afterReset.offlineSeen);
  EXPECT_EQ(waitForTolvex(kDiscoveryWindow), 10u);
  EXPECT_TRUE(log.linesWith("table full").empty());
}

// A reset soon after the start, with a pause and a resume before it, while the first discovery
// is still under way.
TEST_F(DemoControllerIntegration, AResetEarlyInDiscoveryBringsBackTheWholeVenue) {
  const auto start = std::chrono::steady_clock::now();
  while (counts().children < 20 && std::chrono::steady_clock::now() - start < 10s)
    std::this_thread::sleep_for(5ms);
  runtime->pause();
  std::this_thread::sleep_for(200ms);
  runtime->resume();
  ASSERT_NO_FATAL_FAILURE(resetAndWait());
  Counts afterReset = waitForVenue(kDiscoveryWindow);
  EXPECT_EQ(afterReset.nodes, 14u);
  EXPECT_EQ(afterReset.children, 200u);
  EXPECT_FALSE(afterReset.offlineSeen);
  const Counts rows = waitForRows(kDiscoveryWindow);
  EXPECT_EQ(rows.nodes, 14u);
  EXPECT_EQ(rows.children, 200u);
}

// Resets at random moments of the first 30 s of a discovery, each right after a reset that
// began it: every one brings the whole venue back into the view's rows within the discovery
// window. MX_DEMO_RESET_ROUNDS sets how many (three by default).
TEST_F(DemoControllerIntegration, ResetsAtRandomMomentsOfTheDiscoveryBringBackEveryRow) {
  const char* text = std::getenv("MX_DEMO_RESET_ROUNDS");
  const int rounds = text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 3;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, 29999);
  int complete = 0;
  for (int round = 0; round < rounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(resetAndWait());
    const int waitMs = moment(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    ASSERT_NO_FATAL_FAILURE(resetAndWait());
    const Counts rows = waitForRows(kDiscoveryWindow);
    std::printf("demo-reset round %d at %d ms: nodes %zu children %zu\n", round + 1, waitMs,
                rows.nodes, rows.children);
    EXPECT_EQ(rows.nodes, 14u) << "round " << round + 1 << " reset at " << waitMs << " ms";
    EXPECT_EQ(rows.children, 200u) << "round " << round + 1 << " reset at " << waitMs << " ms";
    complete += rows.nodes == 14 && rows.children == 200;
  }
  std::printf("demo-reset complete %d of %d\n", complete, rounds);
}

// A reset long after the start, when the start-up discovery window has ended, as a user's
// reset usually comes.
class DemoControllerAfterTheWindow : public DemoControllerIntegration {
 protected:
  DemoControllerAfterTheWindow() { window = 6s; }
};

TEST_F(DemoControllerAfterTheWindow, AResetBringsBackTheWholeVenue) {
  const Counts found = waitForVenue(kDiscoveryWindow);
  EXPECT_EQ(found.children, 200u);
  const auto end = std::chrono::steady_clock::now() + window + 5s;
  while (!windowEnded && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(windowEnded);
  ASSERT_NO_FATAL_FAILURE(resetAndWait());
  const Counts afterReset = waitForVenue(kDiscoveryWindow);
  EXPECT_EQ(afterReset.nodes, 14u);
  EXPECT_EQ(afterReset.children, 200u);
  EXPECT_FALSE(afterReset.offlineSeen);
}

// The venue's Sig-Net nodes: two secured with the demo's key set (a native fixture, and an
// Art-Net gateway that speaks Sig-Net beside Art-Net) are found with their labels and
// endpoints on the devices the venue already has, and a label write is confirmed; the open
// node stays an observed sender, which a secured manager does not take as a node.
TEST_F(DemoControllerIntegration, TheSecuredSignetNodesAreFoundAndTakeALabel) {
  mx::signet_credentials::EncryptedFileSignetCredentialStore credentials(
      mx::signet_credentials::signetCredentialFolder(root));
  const Json document = {{"server", {{"protocols", {{"signet", demoSignetSettings()}}}}}};
  std::optional<SignetSettings> settings = parseSignetSettings(document, &credentials);
  ASSERT_TRUE(settings) << "the seeded settings name a key set the store holds";
  ASSERT_EQ(settings->keySets.size(), 1u);
  {
    std::lock_guard guard(tickLock);
    controller->applySignetSettings(*settings);
  }
  struct Seen {
    std::string label;
    std::string endpointLabel;
    std::array<uint8_t, 6> tuid{};
  };
  // The Sig-Net record of the device at `ip`, empty until the node is known.
  auto signetAt = [&](const std::string& ip) {
    std::lock_guard guard(tickLock);
    Seen seen;
    controller->unifiedDevices().forEachDevice([&](UnifiedDevice& device) {
      if (!device.getId().hasIp() || StringFunctions::ipv4ToString(device.getId().getIp()) != ip)
        return true;
      const auto* info = dynamic_cast<const signet::DeviceInfo*>(
          device.getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
      if (info == nullptr) return true;
      seen.label = info->node.deviceLabel;
      seen.endpointLabel = info->node.endpointLabel;
      seen.tuid = info->node.tuid;
      return false;
    });
    return seen;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((signetAt("10.42.0.22").endpointLabel.empty() ||
          signetAt("10.42.0.12").endpointLabel.empty()) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  const Seen spot = signetAt("10.42.0.22");
  EXPECT_EQ(spot.label, "Centre Spot");
  EXPECT_EQ(spot.endpointLabel, "Spot control");
  const Seen gateway = signetAt("10.42.0.12");
  EXPECT_EQ(gateway.label, "Stage Left Node");
  EXPECT_EQ(gateway.endpointLabel, "Stage left DMX");
  // The open node: no Sig-Net record on its device, one observed sender of its own, named by
  // its unauthenticated beacon.
  EXPECT_TRUE(signetAt("10.42.0.23").label.empty()) << "an open node under a secured manager";
  auto observedOpenNode = [&] {
    std::lock_guard guard(tickLock);
    std::string label;
    controller->unifiedDevices().forEachDevice([&](UnifiedDevice& device) {
      const auto* info = dynamic_cast<const signet::DeviceInfo*>(
          device.getDeviceInfo(UnifiedDevice::Protocol::SIGNET));
      if (info != nullptr && info->node.tuid == std::array<uint8_t, 6>{0x7F, 0xF0, 0, 0, 0, 0x0E})
        label = info->node.deviceLabel;
      return label.empty();
    });
    return label;
  };
  const auto beacon = std::chrono::steady_clock::now() + 20s;
  while (observedOpenNode().empty() && std::chrono::steady_clock::now() < beacon)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(observedOpenNode(), "Cyc Batten");

  // The Sig-Net nodes are the venue's devices, not devices of their own.
  const Counts found = waitForVenue(kDiscoveryWindow);
  EXPECT_EQ(found.nodes, 14u);
  EXPECT_EQ(found.children, 200u);

  std::mutex mutex;
  std::optional<std::pair<bool, std::string>> result;
  ovcontroller::signet_support::SignetSetRequest request;
  request.tuid = spot.tuid;
  request.tlvs = {{0x0605, {0, 'S', 'p', 'o', 't', ' ', 'B'}}};
  {
    std::lock_guard guard(tickLock);
    ASSERT_TRUE(
        controller->signetSupport()->submitSet(request, [&](bool ok, const std::string& text) {
          std::lock_guard lock(mutex);
          result.emplace(ok, text);
        }));
  }
  const auto answered = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < answered) {
    {
      std::lock_guard lock(mutex);
      if (result) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->first) << result->second;
  EXPECT_EQ(result->second, "Sig-Net SET confirmed");
}

}  // namespace
