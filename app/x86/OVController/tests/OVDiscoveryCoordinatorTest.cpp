// The discovery coordinator on an injected monotonic clock, over engines that remember the
// modes they were given.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturedLogLines.h"
#include "ControllerLogRecords.h"
#include "OVDiscoveryCoordinator.h"

namespace {

using controller_test::eventRecords;
constexpr int64_t kDiscoverySecond = 1'000'000'000;
constexpr int64_t kT = 500 * kDiscoverySecond;
constexpr uint8_t kRdm = 1, kArtNet = 2, kLlrp = 4, kTolvex = 7;

class ModeEngine : public IProtocolManager {
 public:
  ModeEngine(std::string name, ProtocolMode mode) : name_(std::move(name)), mode_(mode) {}
  int protocolIndex() const override { return 0; }
  std::string name() const override { return name_; }
  void removeTimeoutedDevices(int64_t) override {}
  void setMode(ProtocolMode mode) override {
    mode_ = mode;
    modes.push_back(mode);
  }
  ProtocolMode getMode() const override { return mode_; }
  void clearDevices() override {}

  std::vector<ProtocolMode> modes;

 private:
  std::string name_;
  ProtocolMode mode_;
};

class OVDiscoveryCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coordinator.registerProtocol(kArtNet, &artNet);
    coordinator.registerProtocol(kRdm, &rdm);
    coordinator.registerProtocol(kLlrp, &llrp);
    coordinator.setWindowFinishedCallback([this] { ++finished; });
  }
  // Ends what the coordinator hands back, as the controller does after its lock.
  void run(const OVDiscoveryCoordinator::WindowFinished& callback) {
    if (callback) callback();
  }
  size_t count(const std::string& event) { return eventRecords(log, event).size(); }

  int64_t now = kT;
  OVDiscoveryCoordinator coordinator{[this] { return now; }};
  ModeEngine artNet{"ArtNet", ProtocolMode::Passive};
  ModeEngine rdm{"RDM", ProtocolMode::Active};
  ModeEngine llrp{"LLRP", ProtocolMode::Disabled};
  int finished = 0;
  mx::test::CapturedLogLines log;
};

TEST_F(OVDiscoveryCoordinatorTest, RegistrationKeepsTheEnginesModeAndIgnoresAnEmptyEngine) {
  EXPECT_EQ(coordinator.configuredMode(kArtNet), ProtocolMode::Passive);
  EXPECT_EQ(coordinator.configuredMode(kLlrp), ProtocolMode::Disabled);
  EXPECT_EQ(artNet.modes, std::vector<ProtocolMode>{ProtocolMode::Passive});
  coordinator.registerProtocol(kTolvex, nullptr);
  EXPECT_EQ(coordinator.protocolMode(kTolvex), ProtocolMode::Active) << "no engine: active";
  ModeEngine tolvex{"Tolvex", ProtocolMode::Disabled};
  coordinator.setConfiguredMode(kTolvex, ProtocolMode::Passive);
  EXPECT_TRUE(tolvex.modes.empty());
  EXPECT_EQ(coordinator.configuredMode(kTolvex), ProtocolMode::Passive);
}

TEST_F(OVDiscoveryCoordinatorTest, WindowEndsAtTheFirstTickAtOrAfterItsEnd) {
  const struct {
    bool promote;
    ProtocolMode artNetDuring;
  } cases[] = {{false, ProtocolMode::Passive}, {true, ProtocolMode::Active}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.promote);
    log.take();
    finished = 0;
    now = kT;
    coordinator.startDiscoveryWindow(40 * kDiscoverySecond, c.promote);
    const auto start = eventRecords(log, "controller.discovery.all_active_start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].severity, OVLogging::Severity::info);
    EXPECT_EQ(start[0].field("durationS"), "40");
    EXPECT_EQ(start[0].field("promotePassive"), c.promote ? "1" : "0");
    EXPECT_TRUE(coordinator.isWindowActive());
    EXPECT_EQ(artNet.getMode(), c.artNetDuring);
    EXPECT_EQ(rdm.getMode(), ProtocolMode::Active);
    EXPECT_EQ(llrp.getMode(), ProtocolMode::Disabled) << "disabled stays disabled";

    EXPECT_FALSE(coordinator.tick(kT + 40 * kDiscoverySecond - 1));
    EXPECT_TRUE(coordinator.isWindowActive());
    EXPECT_EQ(artNet.getMode(), c.artNetDuring);
    run(coordinator.tick(kT + 40 * kDiscoverySecond));
    EXPECT_FALSE(coordinator.isWindowActive());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(count("controller.discovery.all_active_end"), 1u);
    EXPECT_EQ(artNet.getMode(), ProtocolMode::Passive);
    EXPECT_EQ(llrp.getMode(), ProtocolMode::Disabled);
    EXPECT_FALSE(coordinator.tick(kT + 41 * kDiscoverySecond));
    EXPECT_EQ(finished, 1);
  }
}

TEST_F(OVDiscoveryCoordinatorTest, ConfiguredModeDuringAPromotingWindowWaitsForItsEnd) {
  coordinator.startDiscoveryWindow(40 * kDiscoverySecond, true);
  log.take();
  coordinator.setConfiguredMode(kRdm, ProtocolMode::Passive);
  const auto change = eventRecords(log, "controller.discovery.protocol_mode_change");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0].severity, OVLogging::Severity::debug);
  EXPECT_EQ(change[0].field("protocol"), "RDM");
  EXPECT_EQ(change[0].field("mode"), "active");
  EXPECT_EQ(rdm.getMode(), ProtocolMode::Active);
  run(coordinator.tick(kT + 40 * kDiscoverySecond));
  EXPECT_EQ(rdm.getMode(), ProtocolMode::Passive);
  EXPECT_EQ(artNet.getMode(), ProtocolMode::Passive);
}

TEST_F(OVDiscoveryCoordinatorTest, ReplacedWindowTakesTheNewEndAndFlagWithoutEnding) {
  coordinator.startDiscoveryWindow(40 * kDiscoverySecond, true);
  now = kT + 10 * kDiscoverySecond;
  coordinator.startDiscoveryWindow(5 * kDiscoverySecond, false);
  EXPECT_EQ(finished, 0) << "the first window is not reported as ended";
  EXPECT_EQ(count("controller.discovery.all_active_end"), 0u);
  EXPECT_EQ(artNet.getMode(), ProtocolMode::Passive) << "the new window does not promote";
  EXPECT_FALSE(coordinator.tick(kT + 15 * kDiscoverySecond - 1));
  run(coordinator.tick(kT + 15 * kDiscoverySecond));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(coordinator.tick(kT + 40 * kDiscoverySecond));
  EXPECT_EQ(finished, 1);
}

TEST_F(OVDiscoveryCoordinatorTest, StopRestoresModesAndOnlyAWindowIsReported) {
  log.take();
  run(coordinator.stopDiscoveryWindow());
  EXPECT_EQ(finished, 0);
  EXPECT_TRUE(log.records().empty());

  coordinator.startDiscoveryWindow(40 * kDiscoverySecond, true);
  EXPECT_EQ(artNet.getMode(), ProtocolMode::Active);
  run(coordinator.stopDiscoveryWindow());
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(artNet.getMode(), ProtocolMode::Passive);
  EXPECT_FALSE(coordinator.isWindowActive());
  EXPECT_EQ(count("controller.discovery.all_active_end"), 0u);
  EXPECT_EQ(
      log.linesWith("discovery window interrupted, restoring configured protocol modes").size(),
      1u);
  EXPECT_FALSE(coordinator.tick(kT + 40 * kDiscoverySecond))
      << "a stopped window does not end again";
}

}  // namespace
