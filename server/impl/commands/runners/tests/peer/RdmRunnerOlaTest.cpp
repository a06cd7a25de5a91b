#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ArtNetPacketLayout.h"
#include "ArtRdmMembers.h"
#include "CommandCoordinator.h"
#include "OlaArtRdmBench.h"
#include "ProcessRunner.h"
#include "RdmCommandRunner.h"
#include "RdmDispatchResult.h"
#include "RdmPacketSender.h"
#include "RdmSender.h"
#include "RdmTestSupport.h"
#include "ResolvedDeviceFixture.h"
#include "StringFunctions.h"
#include "WaitUntil.h"

// The RDM runner against olad's dummy responders over ArtRdm: each SET is acknowledged, our
// verifying GET reads the value back, and ola_rdm_get shows it too.

namespace {

using namespace std::chrono_literals;
using mx::test::DeviceWorld;
using mx::test::OlaArtRdmBench;
using mx::test::ThinRdmGateway;
using mx::test::trimmed;
using mx::test::waitUntil;

struct Results : ICommandObserver {
  std::mutex mutex;
  std::vector<std::string> results;
  void onCommandStarted(const Command&) override {}
  void onCommandCompleted(const Command&, const CommandCheckResult& r) override {
    std::lock_guard lock(mutex);
    results.push_back(std::string(checkKindName(r.kind)) + " " + r.message);
  }
  void onRequestCompleted(const RequestOutcome&) override {}
  std::vector<std::string> copy() {
    std::lock_guard lock(mutex);
    return results;
  }
};

// The RDM side of the controller for one responder, over the live bench.
struct RunnerBench : mx::test::RdmDeviceBench<CommandCoordinator> {
  RunnerBench(OlaArtRdmBench& live, const RdmUid& device)
      : RdmDeviceBench(device, RdmUid(0x7ff0, 0x1a)) {
    gateway.nodes = &live.intake.table;
    gateway.scheduler = &live.scheduler;
    coordinator.addObserver(&results);
  }
  ResolvedDevice device() { return world.resolve({RdmTransport::ART_RDM}, true); }

  Results results;
  RdmCommandRunner runner{gateway, sender, coordinator};
};

// An ArtRdm datagram's RDM message as a frame with its start code.
std::optional<RdmFrame> artRdmFrame(std::span<const uint8_t> bytes) {
  if (bytes.size() <= ArtRdmMembers::RDM_DATA + 1 || bytes[8] != (artnet::OP_RDM & 0xFF) ||
      bytes[9] != (artnet::OP_RDM >> 8)) {
    return std::nullopt;
  }
  RdmFrame frame;
  frame.bytes[0] = rdm::RDM_START_CODE;
  const auto rdm = bytes.subspan(ArtRdmMembers::RDM_DATA);
  std::copy_n(rdm.begin(), std::min(rdm.size(), frame.bytes.size() - 1), frame.bytes.begin() + 1);
  return frame;
}

void feed(RunnerBench& bench, std::span<const uint8_t> bytes) {
  const std::optional<RdmFrame> frame = artRdmFrame(bytes);
  if (!frame) return;
  RdmResponseDetails details;
  details.packet = &*frame;
  if (frame->responseType() == rdm::RESPONSE_TYPE_NACK_REASON && frame->parameterDataLength() >= 2)
    details.nackReason = readRdmUint16(frame->bytes, rdm::RDM_OFFSET_PARAMETER_DATA);
  bench.coordinator.onRdmResponse(details);
}

// Ticks the engine (sends leave on the tick) until the request's commands have all ended.
std::string outcome(OlaArtRdmBench& live, RunnerBench& bench, size_t results) {
  waitUntil(
      [&] {
        live.tick();
        bench.coordinator.checkTimeouts();
        return bench.results.copy().size() >= results && bench.coordinator.activeCount() == 0;
      },
      8000ms);
  const auto all = bench.results.copy();
  return all.empty() ? "none" : all.back();
}

TEST(RdmRunnerOlaTest, TheMovingLightTakesEachSetAndReadsItBack) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("ola_rdm_get");
  OlaArtRdmBench live(119, "veth-rm", "veth-ro");
  const std::string failure = live.findMovingLight();
  ASSERT_TRUE(failure.empty()) << failure;
  RunnerBench bench(live, live.movingLight);
  live.onDatagram = [&](std::span<const uint8_t> bytes) { feed(bench, bytes); };
  const std::string uid = StringFunctions::rdmUidToString(live.movingLight);
  const auto olaShows = [&](const char* pid) {
    return trimmed(live.ola->rdmGet(1, uid, pid).output);
  };

  ASSERT_TRUE(bench.runner.setDeviceLabel(bench.device(), "Marlix runner", "r-label"));
  EXPECT_EQ(outcome(live, bench, 2), "Success Update successful");
  EXPECT_EQ(olaShows("device_label"), "Marlix runner");

  ASSERT_TRUE(bench.runner.setDmxStartAddress(bench.device(), 21));
  EXPECT_EQ(outcome(live, bench, 4), "Success Update successful");
  EXPECT_NE(olaShows("dmx_start_address").find("21"), std::string::npos)
      << olaShows("dmx_start_address");

  ASSERT_TRUE(bench.runner.setDmxPersonality(bench.device(), 2));
  EXPECT_EQ(outcome(live, bench, 6), "Success Update successful");
  EXPECT_NE(olaShows("dmx_personality").find("2"), std::string::npos)
      << olaShows("dmx_personality");

  std::vector<std::string> identify;
  ASSERT_TRUE(bench.runner.identify(
      bench.device(), 1, "r-identify",
      [&](const CommandCheckResult& r) { identify.push_back(checkKindName(r.kind)); },
      RdmTransport::ART_RDM));
  EXPECT_EQ(outcome(live, bench, 8), "Success Update successful");
  EXPECT_EQ(identify, std::vector<std::string>{"Success"});
  EXPECT_EQ(olaShows("identify_device"), "Identify State: true") << olaShows("identify_device");

  // A value the responder refuses ends with its reason, and nothing is read back.
  ASSERT_TRUE(bench.runner.setDmxStartAddress(bench.device(), 600));
  EXPECT_EQ(outcome(live, bench, 9), "Failure Device rejected command: DATA_OUT_OF_RANGE");
}

TEST(RdmRunnerOlaTest, ASetTheNetworkResponderRefusesEndsWithItsReason) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  mx::test::OlaPeerOptions options = OlaArtRdmBench::movingLightOnly();
  options.movingLightCount = 0;
  options.networkDeviceCount = 1;
  OlaArtRdmBench live(120, "veth-nm", "veth-no", options);
  RdmUid network;
  const std::string failure = live.findResponder("Network", network);
  ASSERT_TRUE(failure.empty()) << failure;
  RunnerBench bench(live, network);
  live.onDatagram = [&](std::span<const uint8_t> bytes) { feed(bench, bytes); };
  bench.world.rdmTable.withLock([&] {
    E137_2::Interface interface;
    interface.interfaceId = 1;
    bench.world.rdmTable.getOrCreateRemoteDevice(network, false)->interfaces.add(1, interface);
  });
  std::vector<std::string> completions;
  ASSERT_TRUE(bench.runner.setIpAndSubnet(
      bench.device(), IPv4::fromOctets(10, 0, 0, 50), IPv4::fromOctets(255, 0, 0, 0),
      RdmTransport::ART_RDM, false, "r-ip",
      [&](const CommandCheckResult& r) { completions.push_back(r.message); }));
  const std::string result = outcome(live, bench, 1);
  // Its address PIDs are read-only: the first SET is refused and nothing follows it.
  EXPECT_EQ(result, "Failure Device rejected command: UNKNOWN_PID");
  EXPECT_EQ(bench.results.copy().size(), 1u);
  EXPECT_EQ(completions.size(), 1u);
}

}  // namespace
