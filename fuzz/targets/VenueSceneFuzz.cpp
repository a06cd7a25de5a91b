// The demo's venue scene file: any bytes through the scene reader (parse, nesting limit,
// validation); a scene that passes is looked up, built into the demo network and its DMX
// generators run. Any JSON value is also evaluated as a waveform, and the text as an IPv4
// address. Nothing may crash or read out of bounds; errors are exceptions.

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "DemoRuntime.h"
#include "DemoVenueScene.h"
#include "DemoWaveforms.h"
#include "FuzzSupport.h"
#include "StringFunctions.h"

namespace {

using Json = nlohmann::json;
namespace Scene = mx::demo::DemoVenueScene;

void checkLookups(const Json& scene) {
  MX_FUZZ_CHECK(scene.at("devices").size() == 15);
  for (const Json& device : scene.at("devices")) {
    // Identities are unique, so each device is the first match of its own keys.
    MX_FUZZ_CHECK(Scene::uiUuidForStableKey(scene, Scene::stableDeviceKey(device)) ==
                  device.at("uiUuid").get<std::string>());
    MX_FUZZ_CHECK(Scene::macForIp(scene, device.at("ip").get<std::string>()) ==
                  device.at("mac").get<std::string>());
    MX_FUZZ_CHECK(Scene::deviceUuidById(scene, device.at("id").get<std::string>()) ==
                  device.at("uiUuid").get<std::string>());
  }
  for (const char* protocol : {"artnet", "sacn"}) {
    try {
      Scene::generatorUniverse(scene, protocol);
    } catch (const std::exception&) {
    }
  }
}

void runNetwork(const Json& scene) {
  int64_t monotonic = 1'000'000'000;
  mx::demo::DemoRuntime runtime(
      scene, "/tmp/marlix-fuzz-demo",
      mx::demo::DemoRuntimeClocks{[&] { return monotonic; },
                                  [] { return int64_t(1'700'000'000'000'000); }});
  runtime.setSimulationEpochMicros(int64_t(1'699'999'000'000'000));
  for (int pass = 0; pass < 3; ++pass) {
    try {
      runtime.tickDmxGenerators();
    } catch (const std::exception&) {
    }
    monotonic += 50'000'000;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(mx::fuzz::textOf(data, size));

  if (size < 64) {
    try {
      const IPv4 address = Scene::parseIpv4(text);
      MX_FUZZ_CHECK(Scene::parseIpv4(StringFunctions::ipv4ToString(address)) == address);
    } catch (const std::runtime_error&) {
    }
  }

  std::istringstream in(text);
  Json scene;
  try {
    scene = Scene::read(in);
  } catch (const std::exception&) {
    // Not a scene: evaluate whatever JSON it is as a waveform.
    const Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    for (double t : {-5.0, 0.0, 999.0, 1e15}) {
      try {
        mx::demo::waveformUniverseLevels(value, t);
      } catch (const nlohmann::json::exception&) {
      }
    }
    return 0;
  }
  checkLookups(scene);
  try {
    runNetwork(scene);
  } catch (const std::exception&) {
  }
  return 0;
}
