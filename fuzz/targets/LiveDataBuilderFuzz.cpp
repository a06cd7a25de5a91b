// Stored settings and groups through the live-data builder: whatever the store holds, a build
// must answer RUNNING with a document; a stored part the records refuse is dropped.
//
// Input: three parts split at '\x1f': the marlix_settings document, the client_settings
// document and the active rig's group list, each JSON (a part that does not parse is stored
// as that text).

#include <nlohmann/json.hpp>
#include <string>

#include "BoundedJson.h"
#include "FuzzSupport.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "ObservedUniverseRegistry.h"

namespace {

using nlohmann::json;
namespace model = org::openapitools::server::model;

json storedValue(std::string_view text) {
  json value = mx::parseJsonOrDiscarded(text);
  return value.is_discarded() ? json(std::string(text)) : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto [marlix, rest] = mx::fuzz::splitAt(input, '\x1f');
  auto [client, groupList] = mx::fuzz::splitAt(rest, '\x1f');

  static ObservedUniverseRegistry universes{[] { return int64_t(1'000'000'000); }};
  mx::test::FakeNetworkController controller;
  UIDevice device("dev-1");
  device.setRdmUid("7a70:00000001");
  controller.present = {device};
  mx::test::FakeDiscoveryManagers managers;
  mx::test::FakeSettingsRepository settings;
  if (!marlix.empty()) settings.stored[SettingsField::MarlixSettings] = storedValue(marlix);
  if (!client.empty()) settings.stored[SettingsField::ClientSettings] = storedValue(client);
  mx::test::FakeGroupRepository groups;
  if (!groupList.empty()) groups.groupsByRig["rig"] = storedValue(groupList);
  mx::test::FakeControllerSource controllers;

  mx::core::NetworkApiOV api(controller, managers, settings, groups, &universes, &controllers);
  api.sessionInfo = [] { return mx::core::LiveSessionInfo{"fuzz", "rig"}; };
  model::LiveDataResponse reply;
  try {
    api.buildNetworkLiveData(reply);
  } catch (const std::exception&) {
    MX_FUZZ_CHECK(!"a stored part ended the build");
  }
  MX_FUZZ_CHECK(reply.dataIsSet());
  MX_FUZZ_CHECK(reply.getData().settingsIsSet());
  return 0;
}
