#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "CapturedLogLines.h"
#include "OVConfig.h"
#include "OVController.h"
#include "OVX86NetworkLinkManager.h"
#include "PcapCapturingUdpSocketFactory.h"
#include "PcapReplayFactory.h"
#include "ProductionPlatform.h"
#include "StructuredLogRecords.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "mx_production_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  fs::path path_;
};

const char* const kClamped = "Runtime timing config clamped";

}  // namespace

TEST(ProductionPlatform, ProvidersHoldOnlyTheTwoFactories) {
  ServerPlatformProviders providers = makeProductionPlatformProviders();
  ASSERT_TRUE(providers.createNetworkLinkManager);
  ASSERT_TRUE(providers.createController);
  EXPECT_NE(providers.createNetworkLinkManager(), nullptr);
  EXPECT_FALSE(providers.onControllerTick);
  EXPECT_FALSE(providers.tickGate);
  EXPECT_FALSE(providers.stopPlatform);
  EXPECT_FALSE(providers.releasePlatform);
  EXPECT_FALSE(providers.prepareStore);
  EXPECT_FALSE(providers.onNetworkControllerCreated);
  EXPECT_FALSE(providers.resolveDeviceId);
  EXPECT_FALSE(providers.runtimeControlHooks.state);
  EXPECT_FALSE(providers.runtimeControlHooks.pause);
  EXPECT_FALSE(providers.runtimeControlHooks.resume);
  EXPECT_FALSE(providers.runtimeControlHooks.reset);
  EXPECT_TRUE(providers.demoModeSupported);
  EXPECT_EQ(providers.runtimeStartMode, 0);
}

TEST(ProductionPlatform, TickBudgetFollowsTheConfigurationWithinOneToAThousandMs) {
  struct Case {
    std::string name;
    std::optional<json> configured;
    int64_t budgetUs;
    std::optional<int32_t> warnedConfiguredMs;
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 4000, std::nullopt}, {"2500", json(2500), 1000000, 2500},
      {"0", json(0), 4000, std::nullopt},           {"-3", json(-3), 4000, std::nullopt},
      {"1000", json(1000), 1000000, std::nullopt},  {"1", json(1), 1000, std::nullopt},
      {"1001", json(1001), 1000000, 1001},          {"text", json("2500"), 4000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    json document = {{"server", json::object()}};
    if (c.configured) document["server"]["protocol_tick_max_duration_ms"] = *c.configured;
    OVConfig config;
    std::ostringstream progress;
    ASSERT_TRUE(
        config.loadFromFile(folder.write("marlix.json", document.dump()).string(), progress));

    mx::test::CapturedLogLines log;
    std::unique_ptr<OVController> controller = createOVController(ServerBootstrapOptions{}, config);
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->protocolTickMaxDurationUs(), c.budgetUs);
    const auto warnings = mx::test::structuredRecords(log, kClamped);
    if (!c.warnedConfiguredMs) {
      EXPECT_TRUE(warnings.empty()) << warnings.front().dump();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    const json& metadata = warnings[0]["metadata"];
    EXPECT_EQ(metadata.value("key", ""), "server.protocol_tick_max_duration_ms");
    EXPECT_EQ(metadata.value("configuredMs", ""), std::to_string(*c.warnedConfiguredMs));
    EXPECT_EQ(metadata.value("effectiveMs", ""), "1000");
    EXPECT_EQ(warnings[0].value("fn", "").rfind("createOVController@", 0), 0u) << warnings[0];
    bool warningLevel = false;
    for (const auto& record : log.records())
      if (record.structured && record.message.find(kClamped) != std::string::npos)
        warningLevel = record.severity == OVLogging::Severity::warning;
    EXPECT_TRUE(warningLevel);
  }
}

TEST(ProductionPlatform, ReplayPathPicksTheReplaySocketsAndLogsFileAndSpeed) {
  ScratchFolder folder;
  const std::string capture = folder.write("capture.pcap", "").string();
  OVConfig config;
  struct Case {
    std::string path;
    double speed;
    bool replay;
    std::string speedText;
  };
  const std::vector<Case> cases = {
      {"", 1.0, false, ""},
      {capture, 2.0, true, "2"},
      {capture, 0.25, true, "0.25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " @ " + c.speedText);
    ServerBootstrapOptions options;
    options.pcapReplayPath = c.path;
    options.replaySpeed = c.speed;
    mx::test::CapturedLogLines log;
    std::unique_ptr<OVController> controller = createOVController(options, config);
    ASSERT_NE(controller, nullptr);
    EXPECT_NE(controller->signetSupport(), nullptr) << "live and replay controllers speak Sig-Net";
    EXPECT_EQ(mx::test::structuredRecords(log, "Initializing OVController").size(), 1u);
    const auto starting = mx::test::structuredRecords(log, "Starting in PCAP replay mode");
    const auto initialized = mx::test::structuredRecords(
        log, "OVCommonDevice initialized in PCAP replay mode with file: " + c.path);
    if (!c.replay) {
      EXPECT_NE(dynamic_cast<PcapCapturingUdpSocketFactory*>(&controller->udpFactory()), nullptr);
      EXPECT_TRUE(starting.empty());
      EXPECT_TRUE(initialized.empty());
      continue;
    }
    EXPECT_NE(dynamic_cast<PcapReplayFactory*>(&controller->udpFactory()), nullptr);
    ASSERT_EQ(starting.size(), 1u);
    EXPECT_EQ(starting[0]["metadata"].value("file", ""), c.path);
    EXPECT_EQ(starting[0]["metadata"].value("speed", ""), c.speedText);
    ASSERT_EQ(initialized.size(), 1u);
    EXPECT_EQ(initialized[0].value("fn", "").rfind("OVCommonDevice::OVCommonDevice@", 0), 0u);
  }
}

TEST(ProductionPlatform, EveryRuntimeStartGetsItsOwnClockThatBecomesTheProcessClock) {
  OVConfig config;
  ServerPlatformProviders providers = makeProductionPlatformProviders();
  const OVSystemTimeInterface* before = OVSystemTimeInterface::getInstance();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    std::unique_ptr<OVController> controller =
        providers.createController(ServerBootstrapOptions{}, config);
    ASSERT_NE(controller, nullptr);
    // With no clock registered before, the controller's own clock serves the process; after
    // a stop it is gone again, so a restart never reads a destroyed clock.
    if (before == nullptr) {
      EXPECT_EQ(OVSystemTimeInterface::getInstance(), &controller->timeInterface());
    }
    EXPECT_GT(controller->timeInterface().nowMicros(), 1'600'000'000'000'000);
  }
}
