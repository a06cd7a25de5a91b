#pragma once

// The life of one server process, shared by both programs: it keeps the start-up records
// for the whole process.

#include <nlohmann/json_fwd.hpp>

#include "ServerBootstrapOptions.h"

class OVNetworkLinkPersistenceInterface;
class SignetSettingsUpdater;

class ServerBootstrap {
 public:
  // Takes both records over; throws std::invalid_argument when a required factory is
  // missing (the link manager's first). Listen port 0 becomes kDefaultListenPort.
  ServerBootstrap(OVConfig& config, ServerBootstrapOptions options,
                  ServerPlatformProviders providers);

  const OVConfig& config() const { return config_; }
  const ServerBootstrapOptions& options() const { return options_; }
  const ServerPlatformProviders& providers() const { return providers_; }

  // The start-up settings step of every runtime start, before the controller exists: loads
  // the server settings object, promotes the pending disabled interface names and hands the
  // disabled ones to `links`, then advances the Sig-Net manager session and moves its secrets
  // into the credential store, all under the Sig-Net update lock of `signet`. Returns the
  // settings the runtime runs on: the stored object (Sig-Net turned passive or disabled in
  // this copy only when its secrets or session could not be kept), or an empty object when
  // none could be loaded.
  static nlohmann::json applyStartupSettings(SignetSettingsUpdater& signet,
                                             OVNetworkLinkPersistenceInterface& links);

 private:
  OVConfig& config_;
  ServerBootstrapOptions options_;
  ServerPlatformProviders providers_;
};
