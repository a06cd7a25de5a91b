// The live-data document: the controller's rows, the other controllers heard, the host's
// interfaces, the metadata, the client's layout settings and the groups resolved against the
// rows present now, assembled as JSON and read back through the model records.

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "ApiRequestScope.h"
#include "ClientSettings.h"
#include "DeviceGroup.h"
#include "ExternalControllerSnapshot.h"
#include "IGroupRepository.h"
#include "INetworkController.h"
#include "INetworkManagers.h"
#include "IProtocolErrorRegistry.h"
#include "ISettingsRepository.h"
#include "LiveData.h"
#include "LiveDeviceHelpers.h"
#include "LiveMetadata.h"
#include "NetworkApiOV.h"
#include "OVLogging.h"
#include "ServerSettingsReaders.h"
#include "SignetSettings.h"
#include "SignetSettingsMerge.h"
#include "UIDeviceJson.h"

namespace mx::core {

namespace {

using nlohmann::json;
namespace model = org::openapitools::server::model;
using model::ServerStatus;

constexpr OVLogging::LogLevel kWarningLevel = 3;
constexpr const char* kLogSource = "server/api/NetworkApiOV.cpp";
constexpr const char* kLogFunction = "NetworkApiOV::buildNetworkLiveData";
constexpr int64_t kWarningIntervalNanos = 60'000'000'000;

void warn(const std::string& text) {
  OVLogging::LogBuilder(kLogSource, kLogFunction, __LINE__).withLevel(kWarningLevel).message(text);
}

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ipText(IPv4 address) { return formatIpv4(address.value()); }

bool isExternalController(const UIDevice& device) {
  return device.getNodeType().getValue() == model::NodeType::eNodeType::ExternalController;
}

// The record reader decides what a stored part may look like; a part it refuses is dropped
// here so that it cannot end every later build.
template <typename Record>
bool readable(const json& value, std::string& error) {
  try {
    Record record;
    from_json(value, record);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

void finishClientSettings(json& settings) {
  if (!settings.contains("hideController")) settings["hideController"] = true;
  stripPanEnabled(settings);
}

json protocolStatus(bool active, int64_t lastSeen, std::vector<std::string> sourceIps) {
  return {{"active", active}, {"lastSeenMsAgo", lastSeen}, {"sourceIps", std::move(sourceIps)}};
}

const char* modeText(int32_t mode) {
  switch (mode) {
    case 1:
      return "passive";
    case 2:
      return "disabled";
    default:
      return "active";
  }
}

}  // namespace

bool NetworkApiOV::warnLimited(BuildWarning kind) {
  std::atomic<int64_t>& last = lastWarningNanos_[static_cast<size_t>(kind)];
  const int64_t now = steadyNanos();
  int64_t previous = last.load();
  if (previous != 0 && now - previous < kWarningIntervalNanos) return false;
  return last.compare_exchange_strong(previous, now);
}

std::optional<std::string> NetworkApiOV::stableDeviceKey(const UIDevice& device) {
  return ::stableDeviceKey(device);
}

std::string NetworkApiOV::groupMemberKey(const UIDevice& device) {
  return stableDeviceKey(device).value_or(device.getId());
}

json NetworkApiOV::deviceToJson(const ExternalControllerSeen& controller, const std::string& prefix,
                                const std::string& label, const std::string& protocol) {
  const std::string ip = ipText(controller.address);
  const bool marked = controller.marked;
  const char* kEpoch = "1970-01-01T00:00:00.000Z";
  return {{"id", prefix + "-" + ip},
          {"rdmUid", ""},
          {"deviceName", marked ? std::string("Marlix Controller") : label},
          {"artnetLongName", ""},
          {"rdmDeviceLabel", ""},
          {"ipAddress", ip},
          {"subnetMask", ""},
          {"macAddress", ""},
          {"dmxUniverse", 0},
          {"dhcpCapable", false},
          {"ipConfig", "dhcp"},
          {"identifying", false},
          {"readOnly", true},
          {"position", 0},
          {"modelDescription", marked ? "Marlix Monitor" : ""},
          {"modelId", marked ? "marlix" : ""},
          {"manufacturerLabel", marked ? "Orvane GmbH" : ""},
          {"softwareLabel", marked ? "Marlix" : ""},
          {"dmxPersonalityLabel", ""},
          {"dmxPersonalityIndex", 0},
          {"nodeType", "ExternalController"},
          {"ports", json::array()},
          {"connectionStatus", "connected"},
          {"protocols", json::array({{{"protocol", protocol}, {"connectionState", "connected"}}})},
          {"networkInterfaces", json::array()},
          {"lastSeen", kEpoch},
          {"lastPolled", kEpoch},
          {"updates", json::array()},
          {"isTolvex", false},
          {"wrongSubnet", false}};
}

json NetworkApiOV::protocolModesJson(INetworkManagers& managers) {
  static const std::pair<const char*, int32_t> kProtocols[] = {
      {"artnet", 2}, {"rdm", 1}, {"llrp", 4}, {"tolvex", 7}, {"signet", 8}};
  json modes = json::array();
  for (const auto& [name, number] : kProtocols)
    modes.push_back(
        {{"name", name}, {"mode", modeText(int32_t(managers.protocolMode(uint8_t(number))))}});
  return modes;
}

json NetworkApiOV::discoveryMetadata(const json& document, bool isDiscovering,
                                     mx::signet_credentials::ISignetCredentialStore* store) {
  json normalised = document;
  json signet;
  int32_t startup;
  try {
    mergeSignetSettings(normalised);
    startup = readStartupDiscoveryDuration(normalised, 60);
    signet = signetDiscoveryJson(normalised, store);
  } catch (const std::exception& e) {
    if (warnLimited(BuildWarning::Signet))
      warn(std::string("Ignoring stored Sig-Net settings for the live data: ") + e.what());
    startup = readStartupDiscoveryDuration(document, 60);
    signet = json::object();
  }
  return {
      {"startupDurationSeconds", startup}, {"isDiscovering", isDiscovering}, {"signet", signet}};
}

json NetworkApiOV::sensorPollingJson(const json& document) {
  json polling = {{"mode", "on_demand"}, {"allowPassiveTransport", false}};
  auto server = document.find("server");
  if (server == document.end() || !server->is_object()) return polling;
  auto stored = server->find("sensorPolling");
  if (stored == server->end() || !stored->is_object()) return polling;
  bool refused = false;
  if (auto mode = stored->find("mode"); mode != stored->end()) {
    if (mode->is_string())
      polling["mode"] = *mode;
    else
      refused = true;
  }
  if (auto interval = stored->find("intervalSeconds");
      interval != stored->end() && interval->is_number_integer())
    polling["intervalSeconds"] = *interval;
  if (auto passive = stored->find("allowPassiveTransport"); passive != stored->end()) {
    if (passive->is_boolean())
      polling["allowPassiveTransport"] = *passive;
    else
      refused = true;
  }
  if (refused && warnLimited(BuildWarning::SensorPolling))
    warn("Ignoring a stored server.sensorPolling member of the wrong kind");
  return polling;
}

json NetworkApiOV::clientSettingsJson(const std::optional<json>& stored) {
  json settings = json::object();
  std::string error;
  if (stored && !stored->is_object()) {
    warn("Expected object for SettingsField::MarlixSettings");
  } else if (stored) {
    auto client = stored->find("client");
    if (client != stored->end() && !client->is_object()) {
      warn("Expected object for marlix_settings.client");
    } else if (client != stored->end()) {
      json candidate = *client;
      finishClientSettings(candidate);
      if (readable<model::ClientSettings>(candidate, error)) {
        settings = *client;
      } else if (warnLimited(BuildWarning::Client)) {
        warn("Ignoring stored marlix_settings.client: " + error);
      }
    }
  }
  if (settings.empty()) {
    std::optional<json> fallback;
    if (settingsRepository_.load(SettingsField::ClientSettings, fallback) && fallback &&
        fallback->is_object()) {
      json candidate = *fallback;
      finishClientSettings(candidate);
      if (readable<model::ClientSettings>(candidate, error)) {
        settings = *fallback;
      } else if (warnLimited(BuildWarning::Client)) {
        warn("Ignoring stored client_settings: " + error);
      }
    }
  }
  finishClientSettings(settings);
  return settings;
}

json NetworkApiOV::groupsJson(const std::vector<UIDevice>& present,
                              const std::vector<UIDevice>& absent, const std::string& rigId) {
  json resolved = json::array();
  if (rigId.empty()) return resolved;
  std::map<std::string, std::string> lookup;
  for (const std::vector<UIDevice>* rows : {&present, &absent})
    for (const UIDevice& device : *rows) {
      lookup[device.getId()] = device.getId();
      lookup[groupMemberKey(device)] = device.getId();
    }
  json stored = groupRepository_.loadGroups(rigId);
  if (!stored.is_array()) return resolved;
  std::string error;
  for (json& group : stored) {
    if (group.is_object()) {
      auto members = group.find("deviceIds");
      if (members != group.end() && members->is_array()) {
        json ids = json::array();
        for (const json& member : *members) {
          if (!member.is_string()) continue;
          auto found = lookup.find(member.get<std::string>());
          if (found != lookup.end()) ids.push_back(found->second);
        }
        const int64_t storedCount = int64_t(members->size());
        const int64_t presentCount = int64_t(ids.size());
        group["stableDeviceIds"] = *members;
        group["presentCount"] = presentCount;
        group["missingCount"] = std::max<int64_t>(0, storedCount - presentCount);
        group["deviceIds"] = std::move(ids);
      }
    }
    if (readable<model::DeviceGroup>(group, error)) {
      resolved.push_back(std::move(group));
    } else if (warnLimited(BuildWarning::Group)) {
      warn("Leaving out a stored group the live data cannot carry: " + error);
    }
  }
  return resolved;
}

void NetworkApiOV::buildNetworkLiveData(LiveDataResponse& reply) {
  ApiRequestScope scope("api.network.read", std::nullopt, std::string());
  const LiveSessionInfo session = sessionInfo();
  reply.setSessionId(session.sessionId);
  switch (networkController_.state()) {
    case kServerIdle:
      reply.setStatus(ServerStatus::eServerStatus::IDLE);
      return;
    case kServerStarting:
      reply.setStatus(ServerStatus::eServerStatus::STARTING);
      return;
    case kServerResetting:
      reply.setStatus(ServerStatus::eServerStatus::RESETTING);
      return;
    default:
      break;
  }

  const std::vector<UIDevice> present = networkController_.devices();
  const std::vector<UIDevice> absent = networkController_.snapshot();
  const auto interfaces = networkController_.discoverNetworkInterfaces();

  model::LiveMetadata metadataRecord;
  metadataRecord.setIsValidGraph(isValidDeviceGraph(present));
  metadataRecord.setProtocols(protocolColors_);
  json metadata = model::makeLiveMetadataJson(metadataRecord);

  std::set<std::string> controllerAddresses;
  for (const UIDevice& device : present)
    if (isExternalController(device) && !device.getIpAddress().empty())
      controllerAddresses.insert(device.getIpAddress());

  const ExternalControllerSnapshot heard =
      controllers_ ? controllers_->snapshot(kLiveWindowSeconds) : ExternalControllerSnapshot{};
  std::set<std::string> artNetIps = controllerAddresses;
  for (const ExternalControllerSeen& seen : heard.artNet.controllers)
    artNetIps.insert(ipText(seen.address));
  std::vector<std::string> llrpIps;
  for (const ExternalControllerSeen& seen : heard.llrp.controllers)
    llrpIps.push_back(ipText(seen.address));
  metadata["externalControllers"] = {
      {"hasAny", heard.anySeen || !controllerAddresses.empty()},
      {"artNet",
       protocolStatus(heard.artNet.seen || !controllerAddresses.empty(), heard.artNet.lastSeenMsAgo,
                      std::vector<std::string>(artNetIps.begin(), artNetIps.end()))},
      {"llrp", protocolStatus(heard.llrp.seen, heard.llrp.lastSeenMsAgo, std::move(llrpIps))}};

  std::optional<json> stored;
  if (!settingsRepository_.load(SettingsField::MarlixSettings, stored)) stored.reset();
  json settings = clientSettingsJson(stored);

  json devices = json::array();
  for (const UIDevice& device : present) devices.push_back(liveDeviceJson(device));
  for (const ExternalControllerSeen& seen : heard.artNet.controllers)
    if (!controllerAddresses.contains(ipText(seen.address)))
      devices.push_back(
          deviceToJson(seen, "ext-controller-artnet", "Art-Net Controller", "ARTNET"));
  for (const ExternalControllerSeen& seen : heard.llrp.controllers)
    if (!controllerAddresses.contains(ipText(seen.address))) {
      ExternalControllerSeen unmarked = seen;
      unmarked.marked = false;
      devices.push_back(deviceToJson(unmarked, "ext-controller-llrp", "LLRP Controller", "LLRP"));
    }
  json disconnected = json::array();
  for (const UIDevice& device : absent) disconnected.push_back(liveDeviceJson(device));

  json interfacesJson;
  model::to_json(interfacesJson, interfaces);
  json document = {{"devices", std::move(devices)},
                   {"disconnected", std::move(disconnected)},
                   {"networkInterfaces", std::move(interfacesJson)},
                   {"settings", std::move(settings)}};
  document["groups"] = groupsJson(present, absent, session.activeRigId);

  metadata["protocolModes"] = protocolModesJson(networkManagers_);
  const Registries current = registries();
  if (current.protocolErrors) {
    json errors = json::array();
    for (const ProtocolErrorRecord& error : current.protocolErrors->listErrors())
      errors.push_back({{"id", error.id},
                        {"protocol", error.protocol},
                        {"message", error.message},
                        {"timestamp", error.timestamp}});
    if (!errors.empty()) metadata["protocolErrors"] = std::move(errors);
  }
  std::vector<PortConflictEntry> conflicts;
  if (current.portConflicts) conflicts = current.portConflicts->listConflicts();
  if (std::optional<PortConflictEntry> http = httpPortConflict()) conflicts.push_back(*http);
  if (!conflicts.empty()) {
    json list = json::array();
    for (const PortConflictEntry& conflict : conflicts)
      list.push_back({{"id", conflict.id},
                      {"port", unsigned(conflict.port)},
                      {"protocol", conflict.protocol},
                      {"timestamp", conflict.timestamp}});
    metadata["portConflicts"] = std::move(list);
  }
  const json storedDocument = stored && stored->is_object() ? *stored : json::object();
  metadata["discovery"] = discoveryMetadata(
      storedDocument, networkManagers_.isDiscoveryWindowActive(), signetCredentialStore);
  metadata["sensorPolling"] = sensorPollingJson(storedDocument);
  document["metadata"] = std::move(metadata);

  model::LiveData data;
  from_json(document, data);
  reply.setData(std::move(data));
  reply.setStatus(ServerStatus::eServerStatus::RUNNING);
}

}  // namespace mx::core
