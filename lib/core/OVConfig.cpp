#include "OVConfig.h"

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <stdexcept>

#include "BoundedJson.h"
#include "DottedKey.h"
#include "OVLogging.h"

namespace {

// Tolvex resource numbers as the device family's web interface names them.
constexpr std::array<std::string_view, 22> kTolvexResourceNames = {
    "index",                // 0
    "ipConfig",             // 1
    "settings",             // 2
    "dmxPorts",             // 3
    "dmxInputs",            // 4
    "dmxMerge",             // 5
    "networkPorts",         // 6
    "networkPortStatus",    // 7
    "networkQoS",           // 8
    "networkVlans",         // 9
    "networkIgmp",          // 10
    "networkIgmpGroups",    // 11
    "networkDefaultIgmp",   // 12
    "cues",                 // 13
    "cueSettings",          // 14
    "cueStatus",            // 15
    "presets",              // 16
    "userPresets",          // 17
    "remoteInputs",         // 18
    "remoteInputSettings",  // 19
    "emergencyCue",         // 20
    "outputPorts",          // 21
};

std::string_view tolvexResourceName(int resource) {
  if (resource < 0 || resource >= static_cast<int>(kTolvexResourceNames.size())) return {};
  return kTolvexResourceNames[resource];
}

std::string joinKey(std::string_view prefix, std::string_view name, std::string_view suffix) {
  std::string key;
  key.reserve(prefix.size() + name.size() + suffix.size());
  key.append(prefix).append(name).append(suffix);
  return key;
}

// Copies at most capacity - 1 bytes and always terminates.
void copyCaptureText(char (&buffer)[OVConfig::kPacketCaptureTextCapacity], const char* text) {
  if (text == nullptr) return;
  size_t length = ::strnlen(text, OVConfig::kPacketCaptureTextCapacity - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
}

// False when the file cannot be opened or read (a directory opens but does not read).
bool readFile(const std::string& path, std::string& text) {
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  try {
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return false;
  }
  return !file.bad();
}

}  // namespace

OVConfig& OVConfig::instance() {
  static OVConfig config;
  return config;
}

OVConfig::OVConfig() : document_(std::make_unique<nlohmann::json>()) {}

OVConfig::~OVConfig() = default;

bool OVConfig::loadFromFile(const std::string& path, std::ostream& out) {
  std::lock_guard lock(mutex_);
  std::string text;
  if (!readFile(path, text)) {
    out << "Configuration file not found: " << path << std::endl;
    return false;
  }
  nlohmann::json parsed;
  try {
    // Strict: comments and anything after the value are errors; nesting is bounded, since
    // copying and printing a value recurse once per level.
    parsed = mx::parseJson(text);
  } catch (const std::exception& e) {
    out << "Failed to parse configuration file: " << e.what() << std::endl;
    return false;
  }
  *document_ = std::move(parsed);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  path_ = path;
  out << "Configuration loaded successfully from: " << path << std::endl;
  return true;
}

nlohmann::json OVConfig::toJson() const {
  std::lock_guard lock(mutex_);
  return *document_;
}

nlohmann::json OVConfig::lookup(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const nlohmann::json* value = find(key);
  return value != nullptr ? *value : nlohmann::json();
}

const nlohmann::json* OVConfig::find(std::string_view key) const {
  if (document_->is_null()) return nullptr;
  return mx::core::findDottedKey(*document_, key);
}

namespace mx::core {

const nlohmann::json* findDottedKey(const nlohmann::json& root, std::string_view key) {
  const nlohmann::json* current = &root;
  while (true) {
    size_t dot = key.find('.');
    std::string_view segment = key.substr(0, dot);
    if (!current->is_object()) return nullptr;
    auto member = current->find(segment);
    if (member == current->end()) return nullptr;
    current = &*member;
    if (dot == std::string_view::npos) return current;
    key.remove_prefix(dot + 1);
  }
}

}  // namespace mx::core

bool OVConfig::getBool(std::string_view key, bool defaultValue) const {
  std::lock_guard lock(mutex_);
  const nlohmann::json* value = find(key);
  if (value == nullptr || !value->is_boolean()) return defaultValue;
  return value->get<bool>();
}

int32_t OVConfig::getInt(std::string_view key, int32_t defaultValue) const {
  std::lock_guard lock(mutex_);
  const nlohmann::json* value = find(key);
  if (value == nullptr) return defaultValue;
  // Only the low 32 bits count, also for values beyond the 32-bit range.
  if (value->is_number_unsigned())
    return static_cast<int32_t>(static_cast<uint32_t>(value->get<uint64_t>()));
  if (value->is_number_integer())
    return static_cast<int32_t>(static_cast<uint32_t>(value->get<int64_t>()));
  return defaultValue;
}

std::string OVConfig::getString(std::string_view key, std::string defaultValue) const {
  std::lock_guard lock(mutex_);
  try {
    const nlohmann::json* value = find(key);
    if (value == nullptr || !value->is_string()) return defaultValue;
    return value->get<std::string>();
  } catch (const std::exception&) {
    return defaultValue;
  }
}

int32_t OVConfig::getPositiveInt(std::string_view key, int32_t defaultValue) const {
  int32_t value = getInt(key, defaultValue);
  return value > 0 ? value : defaultValue;
}

bool OVConfig::getArtnetEnabled() const { return getBool("protocols.artnet.enabled", true); }

bool OVConfig::getArtnetArtpollEnabled() const {
  return getBool("protocols.artnet.artpoll.enabled", true);
}

int32_t OVConfig::getArtnetArtpollIntervalMs() const {
  return getInt("protocols.artnet.artpoll.interval_ms", 2900);
}

int32_t OVConfig::getArtnetMinPacketDelayPerIpMs() const {
  return getInt("protocols.artnet.min_packet_delay_per_ip_ms", 15);
}

int32_t OVConfig::getArtnetTimeoutMs() const {
  return getInt("protocols.artnet.timeout_ms", 16000);
}

int32_t OVConfig::getArtnetTodTimeoutMs() const {
  return getInt("protocols.artnet.tod_timeout_ms", 65000);
}

bool OVConfig::getArtnetTodcontrolAtcFlushEnabled() const {
  return getBool("protocols.artnet.todcontrol.atc_flush.enabled", true);
}

bool OVConfig::getArtnetTodcontrolAtcInconEnabled() const {
  return getBool("protocols.artnet.todcontrol.atc_incon.enabled", true);
}

bool OVConfig::getArtnetTodrequestEnabled() const {
  return getBool("protocols.artnet.todrequest.enabled", true);
}

bool OVConfig::getLlrpEnabled() const { return getBool("protocols.llrp.enabled", true); }

bool OVConfig::getLlrpProberequestEnabled() const {
  return getBool("protocols.llrp.proberequest.enabled", true);
}

int32_t OVConfig::getLlrpProberequestIntervalMs() const {
  return getInt("protocols.llrp.proberequest.interval_ms", 15000);
}

bool OVConfig::getLlrpResponderEnabled() const {
  return getBool("protocols.llrp.responder.enabled", false);
}

int32_t OVConfig::getLlrpTimeoutMs() const { return getInt("protocols.llrp.timeout_ms", 20000); }

int32_t OVConfig::getTolvexActiveRefreshIntervalS() const {
  return getInt("protocols.tolvex.active_refresh_interval_s", 3);
}

int32_t OVConfig::getTolvexRefreshIntervalSResource(int resource) const {
  int32_t fallback = getInt("protocols.tolvex.default_refresh_interval_s", 30);
  return getInt(joinKey("protocols.tolvex.refresh_interval_s.", tolvexResourceName(resource), ""),
                fallback);
}

int32_t OVConfig::getTolvexTimeoutMs() const {
  return getInt("protocols.tolvex.timeout_ms", 32000);
}

std::string OVConfig::getProtocolColor(std::string_view protocol) const {
  return getString(joinKey("protocols.", protocol, ".color"), "#008800");
}

int32_t OVConfig::getProtocolOrder(std::string_view protocol, int32_t defaultValue) const {
  return getInt(joinKey("protocols.", protocol, ".order"), defaultValue);
}

bool OVConfig::getRdmPollingPidsPidEnabled(std::string_view parameterKey, bool defaultValue) const {
  return getBool(joinKey("protocols.rdm.polling.pids.", parameterKey, ".enabled"), defaultValue);
}

int32_t OVConfig::getRdmPollingPidsPidIntervalS(std::string_view parameterKey,
                                                int32_t defaultValue) const {
  return getPositiveInt(joinKey("protocols.rdm.polling.pids.", parameterKey, ".interval_s"),
                        defaultValue);
}

std::string OVConfig::getRdmPollingPidsPidType(std::string_view parameterKey,
                                               std::string defaultValue) const {
  return getString(joinKey("protocols.rdm.polling.pids.", parameterKey, ".type"),
                   std::move(defaultValue));
}

int32_t OVConfig::getRdmPollingRequestTimeoutMs() const {
  return getPositiveInt("protocols.rdm.polling.request_timeout_ms", 2000);
}

bool OVConfig::getRdmQueriesEnabled() const {
  return getBool("protocols.rdm.queries_enabled", true);
}

int32_t OVConfig::getRdmTimeoutMs() const { return getInt("protocols.rdm.timeout_ms", 32000); }

std::string OVConfig::getDeviceProfilesPath() const {
  return getString("server.device_profiles.path", "data/profiles/device_profiles.json");
}

std::string OVConfig::getLoggingLevel() const { return getString("server.logging.level", "debug"); }

int32_t OVConfig::getRunningDelayMs() const {
  return getPositiveInt("server.running_delay_ms", 200);
}

int32_t OVConfig::getTickIntervalMs() const {
  return getPositiveInt("server.tick_interval_ms", 10);
}

bool OVConfig::getLoggingWsPayloadEnabled() const {
  return getBool("server.logging.ws_payload.enabled", true);
}

int32_t OVConfig::getLoggingWsPayloadMaxPayloadBytes() const {
  return getPositiveInt("server.logging.ws_payload.max_payload_bytes", 65536);
}

int32_t OVConfig::getLoggingWsPayloadNetworkLiveIntervalMs() const {
  return getPositiveInt("server.logging.ws_payload.network_live_interval_ms", 30000);
}

int32_t OVConfig::getProtocolTickMaxDurationMs() const {
  return getPositiveInt("server.protocol_tick_max_duration_ms", 4);
}

void OVConfig::configurePacketCapture(bool enabled, const char* directory, const char* session) {
  std::string storedDirectory;
  std::string storedSession;
  {
    std::lock_guard lock(mutex_);
    copyCaptureText(packetCaptureDirectory_, directory);
    copyCaptureText(packetCaptureSession_, session);
    packetCaptureEnabled_.store(enabled);
    storedDirectory = packetCaptureDirectory_;
    storedSession = packetCaptureSession_;
  }
  // Written outside the lock so that an appender may read the configuration.
  OVPLOG_INFO << "Packet capture configured: " << (enabled ? "enabled" : "disabled")
              << ", path: " << storedDirectory << ", session: " << storedSession;
}

bool OVConfig::isPacketCaptureEnabled() const { return packetCaptureEnabled_.load(); }

std::string OVConfig::getPacketCaptureDirectory() const {
  std::lock_guard lock(mutex_);
  return packetCaptureDirectory_;
}

std::string OVConfig::getPacketCaptureSession() const {
  std::lock_guard lock(mutex_);
  return packetCaptureSession_;
}
