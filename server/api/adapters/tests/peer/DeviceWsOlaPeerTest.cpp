// The device WebSocket adapter in the real HTTP server on loopback, over the device core, the
// real device controller and tracker, and olad's dummy moving light in a second namespace:
// python3-websockets renames the light and sees the started and completed events, the replay a
// late subscriber gets and its absence later, and one completed event per identify change.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "DeviceApiOV.h"
#include "DeviceControllerRig.h"
#include "DeviceUpdateEventPublisher.h"
#include "DeviceWsOV.h"
#include "HttpServer.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "UnifiedDevice.h"

namespace {

using namespace std::chrono_literals;
using mx::test::DeviceControllerRig;
using mx::test::trimmedOutput;

// Debian's python3 has python3-websockets; a python3 earlier on PATH may not.
std::string pythonWithWebsockets() {
  for (const char* python : {"python3", "/usr/bin/python3"})
    if (mx::test::runProcess({python, "-c", "import websockets"}).exitCode == 0) return python;
  return {};
}

TEST(DeviceWsOlaPeerTest, RenameAndIdentifyEventsReachTheClients) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  MX_SKIP_WITHOUT_PROGRAM("ola_rdm_get");
  const std::string python = pythonWithWebsockets();
  if (python.empty()) GTEST_SKIP() << "python3-websockets is not installed";
  const char* source = std::getenv("MARLIX_SOURCE_DIR");
  if (!source || !*source) GTEST_SKIP() << "MARLIX_SOURCE_DIR is not set (run through ctest)";
  const std::string script =
      std::string(source) + "/server/api/adapters/tests/peer/device_ws_checks.py";

  DeviceControllerRig rig("dw", 84);
  mx::test::OlaPeer ola(rig.peer());
  ola.patchChecked(mx::test::OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(mx::test::OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
  const std::optional<RdmUid> light = mx::test::findMovingLight(ola);
  ASSERT_TRUE(light) << ola.log();
  rig.start();
  const std::optional<std::string> lightId =
      rig.waitForDevice([&](UnifiedDevice& d) { return d.getId().getRdmUid() == *light; }, 30s);
  ASSERT_TRUE(lightId) << ola.log();
  ASSERT_TRUE(mx::test::waitUntil(
      [&] {
        ResolvedDevice resolved = rig.device->resolveDevice(*lightId);
        return resolved.hasRdmInfo() && resolved.hasArtRdmRoute;
      },
      30s));
  mx::core::DeviceApiOV api(*rig.device, nullptr, rig.managers.get(), rig.view.get());

  mx::http::HttpServer server(nullptr);
  mx::http::HttpServer::WebSocketApi wsApi;
  wsApi.device = std::make_shared<DeviceWsOV>(api);
  server.installWebSocketApi(std::move(wsApi));
  // What the runtime does on each start.
  rig.tracker->setEventPublisher(std::make_shared<mx::ws::DeviceUpdateEventPublisher>(
      server.subscriptionStore().get(), server.broadcaster().get()));
  std::thread runner([&] { server.run(0, "127.0.0.1", 1); });
  const std::uint16_t port = server.waitUntilListening(5s);
  ASSERT_NE(port, 0);

  const std::string label = "Marlix WS name";
  const auto result = mx::test::runProcess(
      {"timeout", "90", python, script, std::to_string(port), *lightId, label});
  rig.tracker->setEventPublisher(nullptr);
  server.quit();
  runner.join();

  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("ok   subscriber after 11 s: only the ack"), std::string::npos)
      << result.output;
  const std::string uid = StringFunctions::rdmUidToString(*light);
  EXPECT_EQ(trimmedOutput(ola.rdmGet(1, uid, "device_label").output), label);
}

}  // namespace
