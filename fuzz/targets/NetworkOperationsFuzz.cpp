// Group, discovery and reorder bodies through the request models' readers into the network
// operations over fakes: a body is refused as the route would refuse it, or the operation
// answers "ok" or throws one of its declared errors; nothing else escapes.
//
// Input: one selector byte (create, update, delete, discovery, reorder, stop), then the body
// (update and delete: the group id up to '\x1f', then the body).

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "HttpMessage.h"
#include "NetworkApiFakes.h"
#include "NetworkApiOV.h"
#include "NetworkNotFoundError.h"
#include "ObservedUniverseRegistry.h"
#include "RouteBinding.h"

namespace {

namespace model = org::openapitools::server::model;
using mx::core::NetworkApiOV;

// Keeps what it is given, so updates meet the members stored before.
class KeepingGroups : public mx::test::FakeGroupRepository {
 public:
  nlohmann::json createGroup(const std::string& rigId, const std::string& name,
                             const std::optional<std::string>& color) override {
    nlohmann::json group = {{"id", "g-" + std::to_string(next++)},
                            {"name", name},
                            {"deviceIds", nlohmann::json::array()}};
    if (color) group["color"] = *color;
    groupsByRig[rigId].push_back(group);
    return group;
  }
  bool updateGroup(const std::string& rigId, const std::string& id,
                   const nlohmann::json& patch) override {
    for (nlohmann::json& group : groupsByRig[rigId])
      if (group.value("id", "") == id) {
        group.update(patch);
        return true;
      }
    return false;
  }
  bool deleteGroup(const std::string& rigId, const std::string& id) override {
    nlohmann::json& groups = groupsByRig[rigId];
    const std::size_t index = mx::core::findGroupById(groups, id);
    if (index == groups.size()) return false;
    groups.erase(index);
    return true;
  }
  int next = 0;
};

class CheapBuilds : public NetworkApiOV {
 public:
  using NetworkApiOV::NetworkApiOV;
  void buildNetworkLiveData(LiveDataResponse& reply) override { reply.setSessionId("fuzz"); }
};

template <class Model>
std::optional<Model> bind(std::string_view body) {
  mx::http::core::Request request;
  request.headers.set("Content-Type", "application/json");
  request.body = std::string(body);
  auto bound = mx::http::bindJsonBody<Model>(request);
  if (!bound) return std::nullopt;
  return std::move(*bound.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0] % 6;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto [groupId, rest] = mx::fuzz::splitAt(input, '\x1f');

  static ObservedUniverseRegistry universes{[] { return int64_t(1'000'000'000); }};
  mx::test::FakeNetworkController controller;
  UIDevice device("dev-1");
  device.setRdmUid("7a70:00000001");
  controller.present = {device};
  mx::test::FakeDiscoveryManagers managers;
  mx::test::FakeSettingsRepository settings;
  KeepingGroups groups;
  mx::test::FakeControllerSource controllers;
  CheapBuilds api(controller, managers, settings, groups, &universes, &controllers);
  api.sessionInfo = [] { return mx::core::LiveSessionInfo{"fuzz", "rig"}; };
  // One stored group for update and delete to find.
  model::CreateDeviceGroup first;
  first.setName("first");
  api.networkGroupsPost(first);

  try {
    std::optional<model::MessageStatusResponse> answer;
    switch (selector) {
      case 0:
        if (auto body = bind<model::CreateDeviceGroup>(input)) {
          const model::DeviceGroup group = api.networkGroupsPost(*body);
          MX_FUZZ_CHECK(!group.getId().empty());
          MX_FUZZ_CHECK(NetworkApiOV::isValidGroupColor(group.getColor()));
        }
        break;
      case 1:
        if (auto body = bind<model::UpdateDeviceGroup>(rest))
          answer = api.networkGroupsGroupIdPost(std::string(groupId), *body);
        break;
      case 2:
        answer = api.networkGroupsGroupIdDelete(std::string(groupId));
        break;
      case 3:
        if (auto body = bind<model::FasterDiscoveryRequest>(input))
          answer = api.networkRediscoverPost(*body);
        break;
      case 4:
        if (auto body = bind<model::EditDeviceOrder>(input))
          answer = api.networkReorderDevices(*body);
        break;
      default:
        answer = api.networkStopDiscoveryPost();
        break;
    }
    if (answer) MX_FUZZ_CHECK(answer->getStatus() == "ok");
  } catch (const mx::core::NetworkNotFoundError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::runtime_error& e) {
    // The fakes have no device repository: clearing is the one store path refused.
    MX_FUZZ_CHECK(std::string(e.what()) == "Clearing devices is not available on this server");
  }
  // Whatever was stored stays readable by the live document's group reader.
  for (const nlohmann::json& group : groups.groupsByRig["rig"]) {
    MX_FUZZ_CHECK(group.at("deviceIds").is_array());
    for (const nlohmann::json& member : group.at("deviceIds")) MX_FUZZ_CHECK(member.is_string());
  }
  return 0;
}
