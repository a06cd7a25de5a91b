#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/variables_map.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "DemoProgramRun.h"
#include "DemoRuntime.h"
#include "DemoServerProgram.h"
#include "DemoVenueScene.h"
#include "ListenPortOption.h"

namespace mx::demo {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

Json shippedScene() {
  return Json::parse(demoprogram::readText(demoprogram::sourcePath("app/demo/data/venue.json")));
}

TEST(DemoPlatformProvidersTest, ControlHooksActOnTheRuntimeAndReportItsStatus) {
  demoprogram::TempFolder root;
  const Json scene = shippedScene();
  auto runtime = std::make_shared<DemoRuntime>(scene, root.path());
  ServerPlatformProviders providers = makeDemoPlatformProviders(runtime, scene);
  EXPECT_EQ(providers.runtimeStartMode, 1);
  EXPECT_FALSE(providers.demoModeSupported);
  for (bool set :
       {bool(providers.createNetworkLinkManager), bool(providers.createController),
        bool(providers.onControllerTick), bool(providers.tickGate), bool(providers.stopPlatform),
        bool(providers.releasePlatform), bool(providers.prepareStore),
        bool(providers.onNetworkControllerCreated), bool(providers.resolveDeviceId)})
    EXPECT_TRUE(set);

  const RuntimeControlHooks& hooks = providers.runtimeControlHooks;
  EXPECT_EQ(hooks.pause()["state"], "paused");
  EXPECT_EQ(hooks.state()["paused"], true);
  EXPECT_EQ(hooks.resume()["state"], "running");
  auto [first, accepted] = hooks.reset();
  auto [second, acceptedAgain] = hooks.reset();
  EXPECT_TRUE(accepted);
  EXPECT_FALSE(acceptedAgain);
  EXPECT_EQ(second["state"], "resetting");
  runtime->stop();
}

TEST(DemoPlatformProvidersTest, SceneAnswersDeviceIdsAndEveryRuntimeGetsTheSameLinkManager) {
  demoprogram::TempFolder root;
  const Json scene = shippedScene();
  auto runtime = std::make_shared<DemoRuntime>(scene, root.path());
  ServerPlatformProviders providers = makeDemoPlatformProviders(runtime, scene);
  const Json& device = scene["devices"][4];
  EXPECT_EQ(providers.resolveDeviceId(DemoVenueScene::stableDeviceKey(device)),
            device["uiUuid"].get<std::string>());
  EXPECT_EQ(providers.resolveDeviceId("rdm:0000:00000000"), std::nullopt);
  std::shared_ptr<OVX86NetworkLinkManager> first = providers.createNetworkLinkManager();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(providers.createNetworkLinkManager(), first) << "a Rig opened again";
  runtime->stop();
}

TEST(DemoPlatformProvidersTest, IsolatedRootIsAbsoluteAndApartFromTheServers) {
  struct Case {
    const char* requested;
    const char* server;
    bool refused;
  };
  const fs::path start = fs::current_path();
  for (const Case& c : std::vector<Case>{{"/srv/demo", "/srv/marlix", false},
                                         {"/srv/marlix/demo", "/srv/marlix", false},
                                         {"/srv/marlix", "/srv/marlix", true},
                                         {"/srv/marlix/", "/srv/marlix", true},
                                         {"/srv", "/srv/marlix", true},
                                         {"/srv/x/../marlix", "/srv/marlix", true},
                                         {"/srv/marlix-demo", "/srv/marlix", false},
                                         {"demo", "", false}}) {
    SCOPED_TRACE(c.requested);
    if (c.refused) {
      EXPECT_THROW(isolatedDemoRoot(c.requested, c.server), std::runtime_error);
    } else {
      const fs::path root = isolatedDemoRoot(c.requested, c.server);
      EXPECT_TRUE(root.is_absolute());
      EXPECT_EQ(root, (start / c.requested).lexically_normal());
    }
  }
}

TEST(DemoPlatformProvidersTest, HelpShowsEveryOptionWithItsDefault) {
  std::ostringstream err;
  std::ostringstream help;
  help << buildDemoOptions(err);
  EXPECT_EQ(err.str(), "");
  const std::string text = help.str();
  for (const char* part :
       {"Marlix demo server options", "-h [ --help ]", "--listen-ip arg (=127.0.0.1)",
        "--listen-port arg (=3090)", "--config arg", "--writable-root arg", "--parent-pid arg (=0)",
        "venue.json)", "demo-firmware-catalog.json)", "Demo firmware catalogue file",
        "--no-console-log"})
    EXPECT_THAT(text, ::testing::HasSubstr(part));
}

// The option library alone would read "-1" as port 65535.
TEST(DemoPlatformProvidersTest, ListenPortIsADecimalFrom0To65535) {
  namespace po = boost::program_options;
  std::ostringstream err;
  const po::options_description options = buildDemoOptions(err);
  auto port = [&](std::vector<std::string> args) -> std::optional<uint16_t> {
    args.insert(args.begin(), "marlix-demo-server");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    po::variables_map values;
    try {
      po::store(po::parse_command_line(int(argv.size()), argv.data(), options), values);
    } catch (const po::error&) {
      return std::nullopt;
    }
    return values["listen-port"].as<ListenPort>().value;
  };
  EXPECT_EQ(port({}), kDemoDefaultListenPort);
  EXPECT_EQ(port({"--listen-port", "0"}), 0);
  EXPECT_EQ(port({"--listen-port=65535"}), 65535);
  for (const char* bad : {"-1", "65536", "3090x", "", "abc"})
    EXPECT_EQ(port({"--listen-port", bad}), std::nullopt) << bad;
}

}  // namespace
}  // namespace mx::demo
