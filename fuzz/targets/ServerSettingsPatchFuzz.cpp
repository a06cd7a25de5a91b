// A client's settings patch through ServerApiOV::serverSettingsPost over an in-memory settings
// row, an in-memory credential store and recording engines: a refusal stores nothing, and a
// saved document never holds a K0 or client.panEnabled.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "BoundedJson.h"
#include "FakeSignetCredentialStore.h"
#include "FuzzSupport.h"
#include "ISettingsRepository.h"
#include "MarlixSettingsDocuments.h"
#include "OVLogSession.h"
#include "ServerApiFakes.h"
#include "ServerApiOV.h"
#include "SignetSettings.h"
#include "SignetSettingsUpdate.h"

using nlohmann::json;

namespace {

class MemorySettings : public ISettingsRepository {
 public:
  bool load(SettingsField, std::optional<json>& value) override {
    value = row;
    return true;
  }
  bool save(SettingsField, const json& value) override {
    row = value;
    return true;
  }
  bool load(const std::string&, std::optional<json>& value) override {
    value.reset();
    return true;
  }
  bool save(const std::string&, const json&) override { return true; }
  std::optional<json> row;
};

bool holdsK0(const json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key() == "k0Hex" || it.key() == "k0Passphrase" || holdsK0(it.value())) return true;
  } else if (value.is_array()) {
    for (const json& element : value)
      if (holdsK0(element)) return true;
  }
  return false;
}

struct PatchRig {
  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  MarlixSettingsDocuments documents{settings};
  signet::test::FakeSignetCredentialStore credentials;
  std::shared_ptr<SignetSettingsUpdater> updater =
      std::make_shared<SignetSettingsUpdater>(documents, credentials);
  server_api_test::FakeNetworkManagers managers;
  server_api_test::FakeLinkManager links{{{"eth0", 2}}};
  OVLogging::LogSession session{"fuzz"};
  std::unique_ptr<mx::api::ServerApiOV> api;
  PatchRig() {
    mx::api::ServerApiOV::Collaborators collaborators;
    collaborators.settings = settings;
    collaborators.links = &links;
    collaborators.networkManagers = &managers;
    collaborators.configTree = [] { return json::object(); };
    api = std::make_unique<mx::api::ServerApiOV>(collaborators, &session);
    api->setSignetCredentialStore(&credentials, updater);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mx::fuzz::useTemporaryWritableRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first half-line is the stored document, the rest the patch.
  const auto [storedText, patchText] = mx::fuzz::splitAt(mx::fuzz::textOf(data, size), '\n');
  const json patch = mx::parseJsonOrDiscarded(patchText);
  if (patch.is_discarded() || !patch.is_object()) return 0;
  static PatchRig* rig = new PatchRig();
  const json stored = mx::parseJsonOrDiscarded(storedText);
  rig->settings->row = stored.is_discarded() ? std::nullopt : std::optional<json>(stored);
  const std::optional<json> before = rig->settings->row;

  std::map<std::string, json> body;
  for (auto it = patch.begin(); it != patch.end(); ++it) body[it.key()] = it.value();
  try {
    const auto reply = rig->api->serverSettingsPost(body);
    MX_FUZZ_CHECK(reply.getStatus() == "ok");
  } catch (const std::invalid_argument&) {
    MX_FUZZ_CHECK(rig->settings->row == before);
    return 0;
  } catch (const std::runtime_error&) {
    // Server-side failures (an exhausted session counter, a store refusal) come before the
    // save.
    MX_FUZZ_CHECK(rig->settings->row == before);
    return 0;
  }
  MX_FUZZ_CHECK(rig->settings->row.has_value() && rig->settings->row->is_object());
  const json& saved = *rig->settings->row;
  // Only the Sig-Net section's keys are secrets; a client may name its own members anything.
  if (const json* signet = protocolSettings(saved, int(SettingsProtocol::Signet)))
    MX_FUZZ_CHECK(!holdsK0(*signet));
  if (saved.contains("client") && saved["client"].is_object())
    MX_FUZZ_CHECK(!saved["client"].contains("panEnabled"));
  MX_FUZZ_CHECK(rig->managers.modes.size() % 5 == 0);
  rig->managers = server_api_test::FakeNetworkManagers{};
  return 0;
}
