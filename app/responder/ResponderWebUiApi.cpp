#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "CommandJournal.h"
#include "OVLogger.h"
#include "OVLogging.h"
#include "ResponderApp.h"
#include "ResponderConfigWriteBack.h"

using nimbrel::webui::AuthResponse;

namespace {

nlohmann::json journalEntryJson(const CommandJournalEntry& entry) {
  nlohmann::json value = {{"transport", entry.transport}, {"pid", entry.pid},
                          {"pid_name", entry.pidName},    {"command_class", entry.commandClass},
                          {"target", entry.target},       {"timestamp_ms", entry.timestampMs}};
  if (entry.hasPort) value["port"] = entry.port;
  return value;
}

AuthResponse lastCommandsReply() {
  nlohmann::json commands = nlohmann::json::array();
  auto entries = CommandJournal::instance().entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    commands.push_back(journalEntryJson(*it));
  return jsonReply(200, {{"commands", commands}, {"max_free", CommandJournal::kCapacity}});
}

AuthResponse versionReply() {
  return jsonReply(200, {{"version", MX_RESPONDER_VERSION},
                         {"commit", MX_RESPONDER_COMMIT},
                         {"isRelease", MX_RESPONDER_IS_RELEASE != 0}});
}

// Keys that change only in the file on disk: the host integration, the Sig-Net secrets'
// files and the test hooks.
constexpr std::array<const char*, 4> kFileOnlyKeys = {
    "/integration", "/device/signet/session_state_path", "/device/signet/credential_store_path",
    "/web/failure_injection_enabled"};

const nlohmann::json* valueAt(const nlohmann::json& document, const char* pointer) {
  const nlohmann::json::json_pointer at(pointer);
  return document.contains(at) ? &document.at(at) : nullptr;
}

// The first file-only key whose value (or presence) the upload changes.
std::optional<std::string> changedFileOnlyKey(const nlohmann::json& upload,
                                              const nlohmann::json& stored) {
  for (const char* pointer : kFileOnlyKeys) {
    const nlohmann::json* now = valueAt(stored, pointer);
    const nlohmann::json* wanted = valueAt(upload, pointer);
    if ((now == nullptr) != (wanted == nullptr) || (now != nullptr && *now != *wanted)) {
      std::string key(pointer + 1);
      std::replace(key.begin(), key.end(), '/', '.');
      return key;
    }
  }
  return std::nullopt;
}

nlohmann::json storedConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  nlohmann::json stored = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
  return stored.is_object() ? stored : nlohmann::json::object();
}

}  // namespace

void ResponderApp::startWebUiServer() {
  // The path is taken by value: the provider runs on the listener's thread.
  auto configRaw = [path = config_.configPath] {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string("{}\n");
    return redactConfigText(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  };
  auto api = [this](const nimbrel::webui::AuthRequest& request) {
    auto query = request.path.find('?');
    std::string path = request.path.substr(0, query);
    std::string queryText = query == std::string::npos ? "" : request.path.substr(query + 1);
    return handleWebUiApi(request.method, path, queryText, request.body, request.headers);
  };
  auto devices = [this] { return devicesDocument(); };
  webUiServer_ = std::make_unique<WebServer>(
      config_.web.bindAddress, config_.web.port, configRaw, devices, WebServer::UploadHandler{},
      WebServer::TextProvider{}, WebServer::TextProvider{}, api,
      WebServer::Options{true, true, true, false}, "Tamsel Web UI");
  webUiServer_->start();
}

void ResponderApp::resetFailureInjectionState() {
  OVPLOG_INFO << "Failure injection state reset: rules cleared, identify off";
  failureInjection_.clear();
  if (tolvexEmulation_) tolvexEmulation_->clearIdentify();
  // The root device's identify flag belongs to the device thread.
  postCommand([this] {
    if (RdmDevice* root = rdmDevices_.getLocalDevice()) root->identify = 0;
  });
}

std::optional<AuthResponse> ResponderApp::handleWebUiApi(const std::string& method,
                                                         const std::string& path,
                                                         const std::string& /*query*/,
                                                         const std::string& body,
                                                         const WebHeaderList& headers) {
  if (!webUiRequestAllowed(headers, config_.web.bindAddress))
    return jsonErrorReply(403, "Forbidden");

  if (config_.web.failureInjectionEnabled) {
    if (method == "PUT" && path == "/api/runtime/inject/failure") {
      auto parsed = parseFailureInjectionRule(body);
      if (auto* error = std::get_if<std::string>(&parsed)) return jsonErrorReply(400, *error);
      const auto& rule = std::get<FailureInjectionRule>(parsed);
      OVPLOG_INFO << "Failure injection added: " << rule.target << " remaining=" << rule.count;
      failureInjection_.add(rule);
      return jsonReply(200, {{"ok", true}});
    }
    if (method == "DELETE" && path == "/api/runtime/inject") {
      failureInjection_.clear();
      return jsonReply(200, {{"cleared", true}});
    }
    if (method == "POST" && path == "/api/runtime/inject/reset") {
      resetFailureInjectionState();
      return jsonReply(200, {{"reset", true}});
    }
  }
  if (method == "PUT" && path == "/api/config/raw") return putConfigRaw(body);
  if (method == "GET" && path == "/api/version") return versionReply();
  if (method == "GET" && path == "/api/runtime/last-commands") return lastCommandsReply();
  // The sensor, device and runtime routes answer within their own prefixes; every other method
  // or path under them is refused.
  if (auto reply = handleSensorsApi(method, path, body)) return reply;
  if (auto reply = handleDevicesApi(method, path, body)) return reply;
  return runtimeApi_.handle(method, path, body);
}

std::optional<AuthResponse> ResponderApp::putConfigRaw(const std::string& body) {
  nlohmann::json upload = nlohmann::json::parse(body, nullptr, false);
  if (upload.is_discarded()) return jsonErrorReply(400, "Invalid JSON body");
  if (!upload.is_object()) return jsonErrorReply(400, "Config must be a JSON object");

  std::lock_guard fileLock(configFileMutex_);
  const nlohmann::json stored = storedConfig(config_.configPath);
  // The page shows secrets redacted; sent back unchanged they keep the stored value.
  restoreRedactedSecrets(upload, stored);
  if (auto key = changedFileOnlyKey(upload, stored))
    return jsonErrorReply(400, *key + " can be changed only in the configuration file");
  std::ostringstream messages;
  std::optional<ResponderConfig> loaded =
      ResponderConfig::loadJson(upload, config_.configPath, messages);
  if (!loaded) return jsonErrorReply(400, messages.str());

  preserveStoredDisabledPids(config_.configPath, upload);
  switch (writeConfigFile(config_.configPath, upload)) {
    case ConfigFileWrite::WriteFailed:
      return jsonErrorReply(500, "Could not write config file");
    case ConfigFileWrite::MoveFailed:
      return jsonErrorReply(500, "Could not save config file");
    case ConfigFileWrite::Saved:
      break;
  }
  if (!runOnDeviceThread([&] { applyLiveConfig(*loaded); }))
    return jsonErrorReply(503, "Device is not responding");
  return jsonReply(200, {{"saved", true}, {"restartRequired", false}});
}

// Device thread. What the running device takes from a new configuration at once; the rest
// waits for the next build from the file.
void ResponderApp::applyLiveConfig(ResponderConfig& loaded) {
  config_.artNet.shortName = loaded.artNet.shortName;
  config_.artNet.longName = loaded.artNet.longName;
  artNetIdentity_.setShortNameText(loaded.artNet.shortName);
  artNetIdentity_.setLongNameText(loaded.artNet.longName);
  if (artNetDevices_) {
    ArtNetDeviceInfo* node = artNetDevices_->getLocalDevice();
    node->setShortNameText(loaded.artNet.shortName);
    node->setLongNameText(loaded.artNet.longName);
    config_.artNetRdmFilterEnabled = loaded.artNetRdmFilterEnabled;
    artNetDevices_->setRdmFilterEnabled(loaded.artNetRdmFilterEnabled);
  }
  config_.artNetRdmFilterEnabled = loaded.artNetRdmFilterEnabled;

  config_.rdmDevice.identifyState = loaded.rdmDevice.identifyState;
  config_.rdmDevice.deviceLabel = loaded.rdmDevice.deviceLabel;
  rdmDevices_.withLock([&] {
    RdmDevice* root = rdmDevices_.getLocalDevice();
    root->identify = loaded.rdmDevice.identifyState;
    std::lock_guard labels(RdmDevice::labelMutex());
    storeRdmLabel(root->deviceLabel, loaded.rdmDevice.deviceLabel);
  });

  if (loaded.logLevel != config_.logLevel) {
    config_.logLevel = loaded.logLevel;
    if (OVLogging::Logger* logger = OVLogging::Logger::get())
      logger->setMaxSeverity(OVLogging::severityForLevel(loaded.logLevel));
  }
  if (loaded.rdmDevice.disabledPids != config_.rdmDevice.disabledPids) {
    config_.rdmDevice.disabledPids = loaded.rdmDevice.disabledPids;
    applyDisabledPids(rdmDevices_, config_.rdmDevice.disabledPids);
  }
  if (loaded.defaultDisabledPids != config_.defaultDisabledPids) {
    config_.defaultDisabledPids = loaded.defaultDisabledPids;
    std::lock_guard lock(downstreamMutex_);
    for (const std::unique_ptr<DownstreamDevice>& device : downstreamDevices_) {
      if (!device->hasOwnDisabledPids)
        applyDisabledPids(*device->devices, config_.defaultDisabledPids);
    }
  }
}
