// The network operations of the network API core: device groups, faster discovery, the RDM
// chain order, clearing the detected devices, the rig reset and the Tolvex dictionaries.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "ApiRequestScope.h"
#include "IDatabaseResetRepository.h"
#include "IDeviceRepository.h"
#include "IGroupRepository.h"
#include "INetworkController.h"
#include "INetworkManagers.h"
#include "INotificationPublisher.h"
#include "IObservedUniverseRegistry.h"
#include "NetworkApiOV.h"
#include "NetworkNotFoundError.h"
#include "OVLogging.h"
#include "TolvexFormFields.h"

namespace mx::core {

namespace {

using json = nlohmann::json;

constexpr OVLogging::LogLevel kInfo = 2;
constexpr OVLogging::LogLevel kWarning = 3;
constexpr OVLogging::LogLevel kError = 4;
// These values go into the record as its status, and operationRecord also derives the level from
// them. A new value would therefore be logged at info level until that mapping is extended.
constexpr int kRequested = 0;
constexpr int kSucceeded = 1;
constexpr int kFailed = 2;
constexpr int kRejected = 3;

constexpr const char* kBadColor = "Group color must be empty or a #RRGGBB hex value";
constexpr const char* kGroupNotFound = "Group not found";

// Records of the operations: "rejected" as warnings, "failed" as errors, the rest as info.
// They name the operation's qualified function.
#define MX_NETWORK_RECORD(status) operationRecord(status, __PRETTY_FUNCTION__, __LINE__)

// The function name and line come in as arguments because they must be taken where the record is
// written, which is why a macro wraps this call. Callers add their metadata to the returned
// builder and finish with message().
OVLogging::LogBuilder operationRecord(int status, const char* function, int line) {
  const OVLogging::LogLevel level =
      status == kRejected ? kWarning : (status == kFailed ? kError : kInfo);
  OVLogging::LogBuilder builder(__FILE__, function, line);
  builder.withLevel(level).status(status);
  return builder;
}

// Reached only after an operation has done its work; failures leave as exceptions instead of as a
// reply with another status.
NetworkApiOVBase::MessageStatusResponse ok(const char* message) {
  NetworkApiOVBase::MessageStatusResponse reply;
  reply.setStatus("ok");
  reply.setMessage(message);
  return reply;
}

// Comparing ranges directly is defined for negative char values too, whereas std::isxdigit would
// need a cast to unsigned char first.
bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// An empty string is valid and stands for no colour. The size is tested before the first character
// is read. For example "#1A2b3C" passes, "#FFF" fails on its length, "1A2B3C7" on the missing '#',
// and "#12345G" on its last digit.
bool NetworkApiOV::isValidGroupColor(const std::string& color) {
  if (color.empty()) return true;
  return color.size() == 7 && color[0] == '#' &&
         std::all_of(color.begin() + 1, color.end(), isHexDigit);
}

// The name is checked first, then the colour, then the active rig, and the store is touched only
// when all three hold. A request with a bad colour and no active rig therefore reports the colour,
// as std::invalid_argument.
NetworkApiOV::DeviceGroup NetworkApiOV::networkGroupsPost(const CreateDeviceGroup& body) {
  ApiRequestScope scope("api.group.create", std::nullopt, {});
  const std::string name = body.getName();
  MX_NETWORK_RECORD(kRequested).metadata("name", name).message("Create group requested");
  if (name.empty()) {
    MX_NETWORK_RECORD(kRejected).message("Group name is required");
    throw std::invalid_argument("Group name is required");
  }
  // Stays empty when the request has no colour, so the store can tell that from a colour sent as
  // an empty string.
  std::optional<std::string> color;
  if (body.colorIsSet()) {
    color = body.getColor();
    if (!isValidGroupColor(*color)) throw std::invalid_argument(kBadColor);
  }
  // The store ignores a creation without a rig; answering with a group that was never stored
  // would show the client a phantom.
  const std::string rigId = sessionInfo().activeRigId;
  if (rigId.empty()) {
    MX_NETWORK_RECORD(kRejected)
        .metadata("name", name)
        .message("Group creation requires an active Rig");
    throw NetworkNotFoundError("No active Rig to create a group in");
  }
  json created = groupRepository_.createGroup(rigId, name, color);
  // This test has to come before the assignments below: indexing a null JSON value by key silently
  // turns it into an object, and other non-object types would throw a JSON type error instead of
  // this message.
  if (!created.is_object()) throw std::runtime_error("The group could not be created");
  // createGroup is given no members, so the list and both counts of the reply are set here without
  // looking at any devices.
  created["stableDeviceIds"] = json::array();
  created["presentCount"] = 0;
  created["missingCount"] = 0;
  // Looked up with find because operator[] would add a null "id" to the reply if it were absent. A
  // missing or non-string id is logged as empty text.
  const auto id = created.find("id");
  MX_NETWORK_RECORD(kSucceeded)
      .metadata("groupId", id != created.end() && id->is_string() ? id->get<std::string>() : "")
      .metadata("name", name)
      .message("Group created");
  return created.get<DeviceGroup>();
}

// Only the fields present in the request enter the patch, so changing just the colour sends
// neither "name" nor "deviceIds" to the store. The colour is checked before updateGroup runs, so a
// bad one leaves the group as it was, even if the name was fine.
NetworkApiOV::MessageStatusResponse NetworkApiOV::networkGroupsGroupIdPost(
    const std::string& groupId, const UpdateDeviceGroup& body) {
  ApiRequestScope scope("api.group.update", std::nullopt, {});
  MX_NETWORK_RECORD(kRequested).metadata("groupId", groupId).message("Update group requested");
  const std::string rigId = sessionInfo().activeRigId;
  json patch = json::object();
  if (body.nameIsSet()) patch["name"] = body.getName();
  if (body.deviceIdsIsSet()) {
    // Groups store member keys, while requests name device ids. This map translates between them,
    // and knownKeys holds the keys of the devices that can be seen now.
    std::unordered_map<std::string, std::string> keyOfId;
    std::set<std::string> knownKeys;
    auto remember = [&](const std::vector<UIDevice>& rows) {
      for (const UIDevice& row : rows) {
        std::string key = groupMemberKey(row);
        knownKeys.insert(key);
        // The key is moved only after it was copied into knownKeys. emplace keeps an existing
        // entry, so for an id found in both sources the row from devices() wins over the one from
        // snapshot().
        keyOfId.emplace(row.getId(), std::move(key));
      }
    };
    remember(networkController_.devices());
    remember(networkController_.snapshot());

    // The set merges ids that lead to the same key. Say id "A" has key "K1", the group stores "K1"
    // and "K9", and no current device has "K9": a request for "A" gives K1 and K9, and an empty
    // request gives K9 alone, since K1 is known and was left out on purpose.
    std::set<std::string> members;
    for (const std::string& requested : body.getDeviceIds()) {
      auto found = keyOfId.find(requested);
      // An id without a known device is kept as it is, so a request may also name a member key
      // directly.
      members.insert(found == keyOfId.end() ? requested : found->second);
    }
    // Members of devices not on the network now stay; the request can only name what it sees.
    const json groups = groupRepository_.loadGroups(rigId);
    // A missing group or an unexpected shape merely skips the merge. Whether the group exists is
    // decided by the result of updateGroup below.
    if (groups.is_array()) {
      const std::size_t index = findGroupById(groups, groupId);
      if (index < groups.size()) {
        const auto stored = groups[index].find("deviceIds");
        if (stored != groups[index].end() && stored->is_array())
          for (const json& member : *stored)
            if (member.is_string() && !knownKeys.count(member.get<std::string>()))
              members.insert(member.get<std::string>());
      }
    }
    // The keys come out sorted, so the order in the request is not kept. An empty set gives an
    // empty array, which differs from leaving the key out of the patch.
    patch["deviceIds"] = json(std::vector<std::string>(members.begin(), members.end()));
  }
  if (body.colorIsSet()) {
    if (!isValidGroupColor(body.getColor())) throw std::invalid_argument(kBadColor);
    patch["color"] = body.getColor();
  }
  if (!groupRepository_.updateGroup(rigId, groupId, patch)) {
    MX_NETWORK_RECORD(kRejected).metadata("groupId", groupId).message(kGroupNotFound);
    throw NetworkNotFoundError(kGroupNotFound);
  }
  MX_NETWORK_RECORD(kSucceeded).metadata("groupId", groupId).message("Group updated");
  return ok("Group updated");
}

NetworkApiOV::MessageStatusResponse NetworkApiOV::networkGroupsGroupIdDelete(
    const std::string& groupId) {
  ApiRequestScope scope("api.group.delete", std::nullopt, {});
  MX_NETWORK_RECORD(kRequested).metadata("groupId", groupId).message("Delete group requested");
  // False from the store is answered as a missing group, whatever the reason behind it.
  if (!groupRepository_.deleteGroup(sessionInfo().activeRigId, groupId)) {
    MX_NETWORK_RECORD(kRejected).metadata("groupId", groupId).message(kGroupNotFound);
    throw NetworkNotFoundError(kGroupNotFound);
  }
  MX_NETWORK_RECORD(kSucceeded).metadata("groupId", groupId).message("Group deleted");
  return ok("Group deleted");
}

NetworkApiOV::LiveDataPtr NetworkApiOV::networkLiveGet() { return getLiveData(); }

NetworkApiOV::TolvexEnums NetworkApiOV::networkTolvexEnumsGet() {
  ApiRequestScope scope("api.network.read", std::nullopt, {});
  TolvexEnums dictionaries;
  const json catalog = tolvex::enumCatalog();
  // A catalogue that is not an object leaves the map empty, so the client gets no entries rather
  // than an error.
  if (catalog.is_object())
    for (auto it = catalog.begin(); it != catalog.end(); ++it)
      dictionaries.emplace(it.key(), it.value());
  return dictionaries;
}

NetworkApiOV::MessageStatusResponse NetworkApiOV::networkRediscoverPost(
    const FasterDiscoveryRequest& body) {
  ApiRequestScope scope("api.network.rediscover", std::nullopt, {});
  // A flag missing from the request counts as false.
  const bool clearDevices = body.clearDevicesIsSet() && body.getClearDevices();
  const bool includePassive =
      body.includePassiveProtocolsIsSet() && body.getIncludePassiveProtocols();
  MX_NETWORK_RECORD(kRequested)
      .metadata("clearDevices", clearDevices)
      .metadata("includePassiveProtocols", includePassive)
      .message("Faster discovery requested");
  // Comes first because it throws without a repository or an active rig, or when the store fails;
  // in those cases no discovery window is opened.
  if (clearDevices) clearDetectedDevices();
  networkManagers_.startDiscoveryWindow(kDiscoveryWindowNanos, includePassive);
  if (networkManagers_.isTolvexEnabled()) networkManagers_.refreshTolvexDevice(scope.requestId());
  refreshLiveData();
  MX_NETWORK_RECORD(kSucceeded).message("Faster discovery started");
  return ok("Faster discovery started");
}

// Answers ok without checking whether a window was open, so repeating the call does no harm to the
// client.
NetworkApiOV::MessageStatusResponse NetworkApiOV::networkStopDiscoveryPost() {
  networkManagers_.stopDiscoveryWindow();
  refreshLiveData();
  return ok("Faster discovery interrupted");
}

NetworkApiOV::MessageStatusResponse NetworkApiOV::networkReorderDevices(
    const EditDeviceOrder& body) {
  ApiRequestScope scope("api.device.chain_reorder", std::nullopt, {});
  return applyDeviceReorder(body, scope.requestId());
}

// Opens no request scope of its own: the caller supplies the request id, which ties both records
// to its request. If reorderDevices throws, the success record and the notification are skipped.
NetworkApiOV::MessageStatusResponse NetworkApiOV::applyDeviceReorder(const EditDeviceOrder& body,
                                                                     const std::string& requestId) {
  // Both entries write under the reorder operation's name.
  constexpr const char* kFunction = "NetworkApiOV::networkReorderDevices";
  operationRecord(kRequested, kFunction, __LINE__)
      .event("api.device.chain_reorder")
      .metadata("request_id", requestId)
      .message("Applying device chain reorder");
  networkController_.reorderDevices(body.getData(), requestId);
  operationRecord(kSucceeded, kFunction, __LINE__)
      .event("api.device.chain_reorder")
      .metadata("request_id", requestId)
      .message("Device chain reorder applied");
  // The pointer is loaded once, so the null test and the call use the same publisher even if it is
  // replaced in between.
  if (INotificationPublisher* publisher = notificationPublisher_.load())
    publisher->publish("Device order applied");
  return ok("Reordering successful");
}

// Runs inside the caller's request scope and reports every failure by throwing, so a caller that
// continues can rely on the devices having been marked.
void NetworkApiOV::clearDetectedDevices() {
  if (deviceRepository == nullptr) {
    MX_NETWORK_RECORD(kFailed).message("Clearing devices unavailable: no repository configured");
    throw std::runtime_error("Clearing devices is not available on this server");
  }
  const std::string rigId = sessionInfo().activeRigId;
  if (rigId.empty()) {
    MX_NETWORK_RECORD(kRejected).message("Clearing devices requires an active Rig");
    throw NetworkNotFoundError("No active Rig to clear devices for");
  }
  // Marking comes before rediscovery; the other way round, devices just found again could be
  // marked along with the old ones.
  if (!deviceRepository->markDevicesDeleted(rigId)) {
    MX_NETWORK_RECORD(kFailed).message("Clearing devices failed");
    throw std::runtime_error("Failed to clear the detected devices");
  }
  networkController_.rediscoverNetwork();
  // Only invalidates; networkRediscoverPost refreshes the live data itself once its discovery
  // window is open.
  invalidateLiveData();
}

NetworkApiOV::MessageStatusResponse NetworkApiOV::networkResetPost() {
  ApiRequestScope scope("api.network.reset", std::nullopt, {});
  MX_NETWORK_RECORD(kRequested).message("Rig reset requested");
  if (databaseResetRepository == nullptr) {
    MX_NETWORK_RECORD(kFailed).message("Rig reset unavailable: no repository configured");
    throw std::runtime_error("Rig reset is not available on this server");
  }
  const std::string rigId = sessionInfo().activeRigId;
  if (rigId.empty()) {
    MX_NETWORK_RECORD(kRejected).message("Rig reset requires an active Rig");
    throw NetworkNotFoundError("No active Rig to reset");
  }
  // Rediscovery, the discovery window and the live data are left alone until the store has
  // confirmed the reset, so a failed reset changes none of them from here.
  if (!databaseResetRepository->resetRig(rigId)) {
    MX_NETWORK_RECORD(kFailed).message("Rig reset failed");
    throw std::runtime_error("Failed to reset the Rig");
  }
  networkController_.rediscoverNetwork();
  // Passive protocols are left out, as this operation has no request body that could ask for them.
  networkManagers_.startDiscoveryWindow(kDiscoveryWindowNanos, false);
  if (networkManagers_.isTolvexEnabled()) networkManagers_.refreshTolvexDevice(scope.requestId());
  invalidateLiveData();
  refreshLiveData();
  MX_NETWORK_RECORD(kSucceeded).metadata("rigId", rigId).message("Rig reset complete");
  if (INotificationPublisher* publisher = notificationPublisher_.load())
    publisher->publish("Rig reset");
  return ok("Database reset");
}

}  // namespace mx::core
