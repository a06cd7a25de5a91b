// Our Tolvex manager over the demo's in-process client: a gateway of the shipped venue is read
// for every kind of page; the kinds its emulation serves come back with the device's values,
// the others stay absent, and nothing is logged as an error.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "DemoRuntime.h"
#include "DemoSceneFixtures.h"
#include "DemoTolvexClient.h"
#include "ResponderApp.h"
#include "TolvexEmulationPages.h"
#include "TolvexReplay.h"

namespace {

using demotest::shippedScene;
using Json = nlohmann::json;
using tolvex::HttpResult;
namespace fs = std::filesystem;

const Json& firstTolvexDevice() {
  for (const Json& device : shippedScene().at("devices")) {
    if (device.at("responderConfig").at("protocols").at("tolvex").value("enabled", false))
      return device;
  }
  throw std::runtime_error("the shipped scene has no Tolvex device");
}

class DemoTolvexRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("demo-tolvex-refresh-" + std::to_string(::getpid()));
    fs::remove_all(root);
    runtime = std::make_unique<mx::demo::DemoRuntime>(shippedScene(), root);
    runtime->startFleet();
    mx::demo::installDemoTolvexRouter(*runtime, root);
  }
  void TearDown() override {
    if (!runtime) return;
    mx::demo::uninstallDemoTolvexRouter();
    runtime->stop();
    runtime.reset();
    fs::remove_all(root);
  }

  fs::path root;
  std::unique_ptr<mx::demo::DemoRuntime> runtime;
};

TEST_F(DemoTolvexRefresh, OurManagerReadsEveryKindOfAGatewayWithoutAnError) {
  const Json& scene = firstTolvexDevice();
  const std::string ip = scene.at("ip");
  ResponderApp* responder = runtime->findResponderByIp(ip);
  ASSERT_NE(responder, nullptr);

  tolvex::test::ScopedHttpClientFactory factory(&mx::demo::createDemoTolvexHttpClient);
  responder_test::ManagerReadingAnEmulation reader;
  ASSERT_NE(reader.manager.addDevice(ip, 80, ""), nullptr);
  // Each read is answered at once and delivered at the next tick; a page the emulation does not
  // serve gets no reply at all.
  reader.expectEveryKindRead(ip, HttpResult::Unreachable, responder->config(),
                             shippedScene().at("network").at("mask"), scene.at("mac"));
}

}  // namespace
