/*
 * Builds ServerBootstrap objects from hand-made provider sets and checks what the constructor
 * refuses, what it fills in and what its accessors give back. A table pairs present and missing
 * factories with ports; a second test sends working callables through the constructor and calls
 * them on the other side. The factories return null pointers, so it is their presence that counts
 * here, not what they make. The last test pins the values both records have before a caller sets
 * anything.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "OVConfig.h"
#include "OVController.h"
#include "OVX86NetworkLinkManager.h"
#include "ServerBootstrap.h"

namespace {

// A factory that is not asked for stays an empty std::function, which tests as false; that is how
// the table produces a missing one.
ServerPlatformProviders withFactories(bool linkManager, bool controller) {
  ServerPlatformProviders providers;
  if (linkManager) providers.createNetworkLinkManager = [] { return nullptr; };
  if (controller)
    providers.createController = [](const ServerBootstrapOptions&, const OVConfig&) {
      return std::unique_ptr<OVController>();
    };
  return providers;
}

TEST(ServerBootstrapConstructor, PortsFactoriesAndOptionalCallables) {
  struct Case {
    const char* name;
    bool linkManager;
    bool controller;
    uint16_t port;
    std::string failure;  // empty: accepted
    // Read for accepted rows only; the 0 in a refused row is never compared.
    uint16_t expectedPort;
  };
  // The row with both factories missing expects the link manager's message, which fixes the order
  // of the checks: link manager first, controller second.
  const Case cases[] = {
      {"port 0 gives the default", true, true, 0, "", 3080},
      {"3080 unchanged", true, true, 3080, "", 3080},
      {"4000 unchanged", true, true, 4000, "", 4000},
      {"both factories missing", false, false, 0,
       "ServerPlatformProviders.createNetworkLinkManager must be set", 0},
      {"only the link manager", true, false, 0,
       "ServerPlatformProviders.createController must be set", 0},
      {"only the controller", false, true, 0,
       "ServerPlatformProviders.createNetworkLinkManager must be set", 0},
  };
  OVConfig config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerBootstrapOptions options;
    options.listenPort = c.port;
    options.configPath = "/etc/marlix/config.json";
    options.sessionId = "session-1";
    // Every callable besides the two factories stays empty, the four hooks included.
    ServerPlatformProviders providers = withFactories(c.linkManager, c.controller);
    if (!c.failure.empty()) {
      try {
        ServerBootstrap bootstrap(config, options, std::move(providers));
        // Reached only when the constructor did not throw. An exception of another type passes the
        // catch below and fails the test as well.
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& error) {
        // The failure is a std::string, so this compares the text and not two pointers.
        EXPECT_EQ(error.what(), c.failure);
      }
      continue;
    }
    const ServerBootstrap bootstrap(config, options, std::move(providers));
    // Equal addresses mean the bootstrap refers to the caller's config and holds no copy, so the
    // config has to outlive it.
    EXPECT_EQ(&bootstrap.config(), &config);
    // The port is settled while constructing: 0 becomes 3080, while 3080 and 4000 pass through as
    // given.
    EXPECT_EQ(bootstrap.options().listenPort, c.expectedPort);
    EXPECT_EQ(bootstrap.options().configPath, options.configPath);
    EXPECT_EQ(bootstrap.options().sessionId, "session-1");
    EXPECT_TRUE(bootstrap.providers().createNetworkLinkManager);
    EXPECT_TRUE(bootstrap.providers().createController);
    // Optional callables come back empty and are not replaced by stubs, so code that uses them has
    // to test them before the call.
    EXPECT_FALSE(bootstrap.providers().onControllerTick);
    EXPECT_FALSE(bootstrap.providers().runtimeControlHooks.reset);
  }
}

TEST(ServerBootstrapConstructor, ProvidersAreKeptAsHandedIn) {
  OVConfig config;
  ServerPlatformProviders providers = withFactories(true, true);
  int ticks = 0;
  // Captures a local by reference; the counter is declared before the bootstrap and so outlives
  // it.
  providers.onControllerTick = [&ticks] { ++ticks; };
  providers.resolveDeviceId = [](const std::string& key) -> std::optional<std::string> {
    if (key == "rdm:7FF7:00000001") return "fixture-1";
    return std::nullopt;
  };
  providers.runtimeControlHooks.state = [] { return nlohmann::json{{"paused", false}}; };
  providers.runtimeControlHooks.reset = [] { return std::pair(nlohmann::json::object(), true); };
  providers.demoModeSupported = true;
  providers.runtimeStartMode = 1;
  const ServerBootstrap bootstrap(config, ServerBootstrapOptions{}, std::move(providers));
  bootstrap.providers().onControllerTick();
  EXPECT_EQ(ticks, 1);
  // A known key and an unknown one together show that the resolver's own answer comes back, the
  // empty one included.
  EXPECT_EQ(bootstrap.providers().resolveDeviceId("rdm:7FF7:00000001"), "fixture-1");
  EXPECT_EQ(bootstrap.providers().resolveDeviceId("rdm:7FF7:00000002"), std::nullopt);
  EXPECT_EQ(bootstrap.providers().runtimeControlHooks.state(), (nlohmann::json{{"paused", false}}));
  EXPECT_TRUE(bootstrap.providers().runtimeControlHooks.reset().second);
  EXPECT_TRUE(bootstrap.providers().demoModeSupported);
  EXPECT_EQ(bootstrap.providers().runtimeStartMode, 1);
}

TEST(ServerBootstrapRecords, Defaults) {
  const ServerBootstrapOptions options;
  EXPECT_FALSE(options.sentryEnabled);
  EXPECT_TRUE(options.consoleLogEnabled);
  EXPECT_EQ(options.sessionId, "");
  EXPECT_EQ(options.parentPid, 0);
  EXPECT_EQ(options.pcapReplayPath, "");
  EXPECT_EQ(options.replaySpeed, 1.0);
  EXPECT_EQ(options.listenIp, "127.0.0.1");
  // The bare record says 0; 3080 appears only once a ServerBootstrap has taken the options in.
  EXPECT_EQ(options.listenPort, 0);
  EXPECT_EQ(options.historyDebounceMs, 10000);
  EXPECT_EQ(options.historyRetentionDays, 30);
  EXPECT_EQ(options.firmwareCatalogPath, "");
  EXPECT_TRUE(options.configPath.empty());
  EXPECT_EQ(options.readinessToken, "");

  const ServerPlatformProviders providers;
  EXPECT_FALSE(providers.demoModeSupported);
  EXPECT_EQ(providers.runtimeStartMode, 0);
}

}  // namespace
