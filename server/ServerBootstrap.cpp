#include "ServerBootstrap.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "OVNetworkLinkPersistenceInterface.h"
#include "ServerSettingsReaders.h"
#include "SignetSettingsUpdate.h"

using nlohmann::json;

ServerBootstrap::ServerBootstrap(OVConfig& config, ServerBootstrapOptions options,
                                 ServerPlatformProviders providers)
    : config_(config), options_(std::move(options)), providers_(std::move(providers)) {
  if (!providers_.createNetworkLinkManager)
    throw std::invalid_argument("ServerPlatformProviders.createNetworkLinkManager must be set");
  if (!providers_.createController)
    throw std::invalid_argument("ServerPlatformProviders.createController must be set");
  if (options_.listenPort == 0) options_.listenPort = kDefaultListenPort;
}

namespace {

// Promotes the pending list and hands the disabled one to the link manager; true when the
// settings changed.
bool applyNetworkInterfaceSettings(json& settings, OVNetworkLinkPersistenceInterface& links) {
  auto server = settings.find("server");
  if (server == settings.end() || !server->is_object()) return false;
  auto interfaces = server->find("networkInterfaces");
  if (interfaces == server->end() || !interfaces->is_object()) return false;

  bool changed = false;
  auto pending = interfaces->find(kPendingDisabledInterfaceNamesKey);
  if (pending != interfaces->end() && pending->is_array()) {
    const std::vector<std::string> names =
        readNetworkInterfaceSettings(settings, kPendingDisabledInterfaceNamesKey);
    writeNetworkInterfaceSettings(settings, kDisabledInterfaceNamesKey, names);
    settings["server"]["networkInterfaces"].erase(kPendingDisabledInterfaceNamesKey);
    changed = true;
  }
  if (hasNetworkInterfacesArray(settings, kDisabledInterfaceNamesKey))
    links.setDisabledInterfaceNames(
        readNetworkInterfaceSettings(settings, kDisabledInterfaceNamesKey));
  return changed;
}

}  // namespace

json ServerBootstrap::applyStartupSettings(SignetSettingsUpdater& signet,
                                           OVNetworkLinkPersistenceInterface& links) {
  json settings = json::object();
  const bool loaded = signet.checkAtRuntimeStart(settings, [&links](json& document) {
    return applyNetworkInterfaceSettings(document, links);
  });
  if (!loaded || !settings.is_object()) return json::object();
  return settings;
}
