#include "ServerSettingsReaders.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "SignetSettings.h"

using nlohmann::json;

namespace {

constexpr uint8_t kTolvexProtocol = 7;
constexpr int32_t kLongestStartupDiscoverySeconds = 300;

const json* objectMember(const json* object, const char* name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto found = object->find(name);
  return found != object->end() && found->is_object() ? &*found : nullptr;
}

const json* networkInterfacesArray(const json& settings, const std::string& key) {
  const json* interfaces = objectMember(objectMember(&settings, "server"), "networkInterfaces");
  if (interfaces == nullptr) return nullptr;
  auto found = interfaces->find(key);
  return found != interfaces->end() && found->is_array() ? &*found : nullptr;
}

}  // namespace

int32_t readProtocolMode(const json& settings, uint8_t code, int32_t defaultMode) {
  const json* protocol = protocolSettings(settings, code);
  if (protocol == nullptr) return defaultMode;
  auto mode = protocol->find("mode");
  if (mode != protocol->end() && mode->is_string()) {
    const std::string& text = mode->get_ref<const std::string&>();
    if (text == "active") return 0;
    if (text == "passive") return 1;
    if (text == "disabled") return 2;
    return defaultMode;
  }
  if (code == kTolvexProtocol) {
    auto enabled = protocol->find("enabled");
    if (enabled != protocol->end() && enabled->is_boolean()) return enabled->get<bool>() ? 0 : 2;
  }
  return defaultMode;
}

int32_t readStartupDiscoveryDuration(const json& settings, int32_t defaultSeconds) {
  const json* discovery = objectMember(objectMember(&settings, "server"), "discovery");
  if (discovery == nullptr) return defaultSeconds;
  auto seconds = discovery->find("startupDurationSeconds");
  if (seconds == discovery->end()) return defaultSeconds;
  if (seconds->is_number_unsigned()) {
    return int32_t(std::min<uint64_t>(seconds->get<uint64_t>(), kLongestStartupDiscoverySeconds));
  }
  if (seconds->is_number_integer()) {
    return int32_t(
        std::clamp<int64_t>(seconds->get<int64_t>(), 0, kLongestStartupDiscoverySeconds));
  }
  return defaultSeconds;
}

bool hasNetworkInterfacesArray(const json& settings, const std::string& key) {
  return networkInterfacesArray(settings, key) != nullptr;
}

std::vector<std::string> readNetworkInterfaceSettings(const json& settings,
                                                      const std::string& key) {
  const json* names = networkInterfacesArray(settings, key);
  if (names == nullptr) return {};
  std::vector<std::string> texts;
  for (const json& name : *names)
    if (name.is_string()) texts.push_back(name.get<std::string>());
  return normalizeInterfaceNames(std::move(texts));
}

void writeNetworkInterfaceSettings(json& settings, const std::string& key,
                                   const std::vector<std::string>& names) {
  json list = json::array();
  for (std::string& name : normalizeInterfaceNames(names)) list.push_back(std::move(name));
  // operator[] throws at the first member of another type, before anything is added.
  settings["server"]["networkInterfaces"][key] = std::move(list);
}

std::vector<std::string> normalizeInterfaceNames(std::vector<std::string> names) {
  std::erase_if(names, [](const std::string& name) { return name.empty(); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}
