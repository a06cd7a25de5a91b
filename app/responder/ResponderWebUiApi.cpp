/*
 * Starts the device's web UI listener and answers its API requests. startWebUiServer hands the
 * listener two callbacks: one reads and redacts the configuration file, the other splits the
 * request path and passes the parts to handleWebUiApi. That method tests the host first, then the
 * failure injection routes if they are enabled, then two read routes, and ends in a refusal or an
 * empty result.
 */
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "CommandJournal.h"
#include "OVLogging.h"
#include "ResponderApp.h"

using nimbrel::webui::AuthResponse;

namespace {

constexpr const char* kMethodNotAllowed = "Method Not Allowed";

// compare clamps the length to the text, so a text shorter than the prefix is simply unequal:
// "/api" does not start with "/api/sensors".
bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

nlohmann::json journalEntryJson(const CommandJournalEntry& entry) {
  nlohmann::json value = {{"transport", entry.transport}, {"pid", entry.pid},
                          {"pid_name", entry.pidName},    {"command_class", entry.commandClass},
                          {"target", entry.target},       {"timestamp_ms", entry.timestampMs}};
  // An entry without a port leaves the key out, so the page can tell "no port" from a port number.
  if (entry.hasPort) value["port"] = entry.port;
  return value;
}

AuthResponse lastCommandsReply() {
  nlohmann::json commands = nlohmann::json::array();
  auto entries = CommandJournal::instance().entries();
  // Walks the list backwards, so the entry stored last comes first in the reply.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    commands.push_back(journalEntryJson(*it));
  return jsonReply(200, {{"commands", commands}, {"max_free", CommandJournal::kCapacity}});
}

AuthResponse versionReply() {
  return jsonReply(200, {{"version", MX_RESPONDER_VERSION},
                         {"commit", MX_RESPONDER_COMMIT},
                         {"isRelease", MX_RESPONDER_IS_RELEASE != 0}});
}

}  // namespace

void ResponderApp::startWebUiServer() {
  // The path is taken by value: the provider runs on the listener's thread.
  auto configRaw = [path = config_.configPath] {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives the same empty object that redactConfigText gives for a
    // text that is no JSON.
    if (!in) return std::string("{}\n");
    return redactConfigText(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  };
  // Captures the app itself, so the app must outlive the last request the listener serves.
  auto api = [this](const nimbrel::webui::AuthRequest& request) {
    auto query = request.path.find('?');
    std::string path = request.path.substr(0, query);
    // Without a '?' find returns npos, and npos + 1 would wrap to 0 and copy the whole path as the
    // query. "/api/version?x=1" splits at 12 into "/api/version" and "x=1".
    std::string queryText = query == std::string::npos ? "" : request.path.substr(query + 1);
    return handleWebUiApi(request.method, path, queryText, request.body, request.headers);
  };
  webUiServer_ = std::make_unique<WebServer>(
      config_.web.bindAddress, config_.web.port, configRaw, WebServer::TextProvider{},
      WebServer::UploadHandler{}, WebServer::TextProvider{}, WebServer::TextProvider{}, api,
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
  // Stands before the routes, so that even the version is refused to a foreign page.
  if (!webUiRequestAllowed(headers, config_.web.bindAddress))
    return jsonErrorReply(403, "Forbidden");

  // With injection disabled the three routes below fall through to the "/api/runtime" prefix and
  // are answered with 405.
  if (config_.web.failureInjectionEnabled) {
    if (method == "PUT" && path == "/api/runtime/inject/failure") {
      auto parsed = parseFailureInjectionRule(body);
      // The parser gives either an error text or a rule; the text goes back to the sender and no
      // rule is added.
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
  if (method == "GET" && path == "/api/version") return versionReply();
  if (method == "GET" && path == "/api/runtime/last-commands") return lastCommandsReply();
  // The sensor, device and runtime routes answer within their own prefixes; every other method
  // or path under them is refused.
  if (startsWith(path, "/api/sensors") || startsWith(path, "/api/devices/") ||
      startsWith(path, "/api/runtime"))
    return jsonErrorReply(405, kMethodNotAllowed);
  // Empty leaves the request to the caller, for example POST "/api/version", or "/api/devices"
  // without the trailing slash that the prefix above demands.
  return std::nullopt;
}
