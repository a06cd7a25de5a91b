#include "DemoRuntime.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "DemoVenueScene.h"
#include "MacAddress.h"
#include "ResponderApp.h"

namespace mx::demo {

namespace {

using Json = nlohmann::json;

// Interface index 1 is the server's link; the runtime's own links follow it.
constexpr uint32_t kFirstOwnedLinkIndex = 2;
constexpr const char* kDefaultMask = "255.255.255.0";
constexpr const char* kGeneratorLinkPrefix = "demo-dmx-";

int64_t integerMember(const Json& holder, const char* key, int64_t fallback) {
  const Json* member = DemoVenueScene::findMember(holder, key);
  return member ? DemoVenueScene::integerOf(*member) : fallback;
}

// The scene's milliseconds have no bound; the hub saturates its due times too.
int64_t millisToMicros(int64_t millis) {
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000;
  if (millis > kLimit) return std::numeric_limits<int64_t>::max();
  if (millis < -kLimit) return std::numeric_limits<int64_t>::min();
  return millis * 1000;
}

}  // namespace

DemoRuntime::DemoRuntime(Json scene, std::filesystem::path root, Clocks clocks)
    : sceneDocument(std::make_unique<const Json>(std::move(scene))),
      writableRoot(std::move(root)),
      clock(clocks.monotonic, clocks.wallClock),
      hub(clocks.monotonic),
      linkManager(std::make_shared<DemoNetworkLinkManager>()) {
  const Json& venue = *sceneDocument;
  const Json& network = venue.at("network");

  const Json& conditions = network.at("conditions");
  DemoNetworkConditions linkConditions;
  linkConditions.latencyMicros = millisToMicros(integerMember(conditions, "latencyMs", 0));
  linkConditions.jitterMicros = millisToMicros(integerMember(conditions, "jitterMs", 0));
  linkConditions.lossRatio = conditions.value("lossRatio", 0.0);
  hub.setConditions(linkConditions);

  const IPv4 mask = DemoVenueScene::parseIpv4(network.value("mask", std::string(kDefaultMask)));
  const MacAddress serverMac =
      MacAddress::fromString(network.value("serverMac", std::string(kDefaultServerMac)));
  const IPv4 serverIp = DemoVenueScene::parseIpv4(network.at("serverIp").get<std::string>());
  serverLink = &linkManager->addLink(kServerLinkName, serverIp, mask, serverMac);
  serverSocketFactory = std::make_unique<DemoUdpSocketFactory>(hub, serverLink, kSocketLimit);

  for (const Json& device : venue.at("devices")) {
    const MacAddress mac = MacAddress::fromString(device.at("mac").get<std::string>());
    const IPv4 ip = DemoVenueScene::parseIpv4(device.at("ip").get<std::string>());
    const std::string id = device.at("id").get<std::string>();
    ownedLinks.push_back(std::make_unique<DemoNetworkLink>(
        id, ip, mask, mac, uint32_t(kFirstOwnedLinkIndex + ownedLinks.size())));
    deviceLinks.push_back(ownedLinks.back().get());
  }

  uint16_t port = kFirstGeneratorPort;
  for (const Json& entry : venue.at("dmxGenerators")) {
    const auto index = uint32_t(kFirstOwnedLinkIndex + ownedLinks.size());
    const IPv4 source = DemoVenueScene::parseIpv4(entry.at("sourceIp").get<std::string>());
    const int64_t universe = DemoVenueScene::integerOf(entry.at("universe"));
    ownedLinks.push_back(
        std::make_unique<DemoNetworkLink>(kGeneratorLinkPrefix + std::to_string(universe), source,
                                          mask, demoMacAddress(index), index));

    DmxGeneratorRecord generator;
    generator.sceneEntry = std::make_unique<Json>(entry);
    generator.protocol = entry.value("protocol", std::string("artnet"));
    generator.link = ownedLinks.back().get();
    generator.socketFactory =
        std::make_unique<DemoUdpSocketFactory>(hub, generator.link, kSocketLimit);
    generator.socket = &generator.socketFactory->createSocket();
    generator.socket->openUnbound(port++);
    if (generator.protocol == "sacn") generator.cid = demoGeneratorCid(uint16_t(universe));
    generators.push_back(std::move(generator));
  }
}

// The fleet, its threads and the reset worker end first; then the members go in reverse
// order (see the header).
DemoRuntime::~DemoRuntime() {
  if (!stopped.load()) stop();
  std::lock_guard guard(hooksLock);
  resetCallback = nullptr;
}

void DemoRuntime::tickDmxGenerators() {
  serverSocketFactory->pollSockets();
  const int64_t now = clock.nowMicros();
  if (paused.load()) return;
  if (lastGeneratorTickMicros != 0 && now - lastGeneratorTickMicros < kGeneratorIntervalMicros)
    return;
  lastGeneratorTickMicros = now;

  const int64_t epoch = simulationEpochMicros.load();
  const int64_t base = epoch == kNoEpoch ? now : epoch;
  // Unsigned: an epoch far in the past must not overflow the difference.
  const uint64_t elapsedMicros = now < base ? 0 : uint64_t(now) - uint64_t(base);
  const auto t = double(elapsedMicros / 1000);

  for (DmxGeneratorRecord& generator : generators) {
    const Json& entry = *generator.sceneEntry;
    const DmxLevels levels = waveformUniverseLevels(entry.at("waveform"), t);
    const auto universe = uint16_t(DemoVenueScene::integerOf(entry.at("universe")));
    sendDmxFrame(generator, universe, levels);
  }
}

void DemoRuntime::setSimulationEpochMicros(std::optional<int64_t> epochMicros) {
  simulationEpochMicros.store(epochMicros.value_or(kNoEpoch));
}

std::optional<int64_t> DemoRuntime::simulationEpoch() const {
  const int64_t epoch = simulationEpochMicros.load();
  if (epoch == kNoEpoch) return std::nullopt;
  return epoch;
}

}  // namespace mx::demo
