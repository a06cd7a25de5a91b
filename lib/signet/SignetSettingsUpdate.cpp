#include "SignetSettingsUpdate.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "OVLogging.h"
#include "SignetCredentialStore.h"
#include "SignetCredentialTransaction.h"
#include "SignetSecretRedaction.h"
#include "SignetSettingsMerge.h"
#include "TimeText.h"

using mx::signet_credentials::ISignetCredentialStore;
using nlohmann::json;

namespace {

bool namesCredentialReference(const json& patch) {
  const json* signet = protocolSettings(patch, int(SettingsProtocol::Signet));
  if (signet == nullptr) return false;
  if (signet->contains("credentialReference")) return true;
  auto keySets = signet->find("keySets");
  if (keySets == signet->end() || !keySets->is_array()) return false;
  for (const json& element : *keySets)
    if (element.is_object() && element.contains("credentialReference")) return true;
  return false;
}

void logLeftoverCredentials(const std::vector<std::string>& references) {
  for (const std::string& reference : references) {
    OVLOG(3)
        .metadata("credentialReference", reference)
        .message("Obsolete Sig-Net credential requires cleanup");
  }
}

// The secure-to-open switch starts a new session, so the next secure messages are newer.
void advanceSessionForOpenSwitch(json& document, const json& patch) {
  const json* stored = protocolSettings(document, int(SettingsProtocol::Signet));
  const json* patched = protocolSettings(patch, int(SettingsProtocol::Signet));
  if (patched == nullptr || signetSettingString(stored, "securityMode", "secure") != "secure")
    return;
  auto mode = patched->find("securityMode");
  if (mode == patched->end() || *mode != "open") return;
  const uint32_t session = signetSettingNumber(stored, "managerSessionId", 0);
  if (session == kLastManagerSessionId)
    throw std::runtime_error("Sig-Net manager session ID is exhausted");
  ensureSignetObject(document)["managerSessionId"] = session + 1;
}

struct WipeOnExit {
  json& value;
  ~WipeOnExit() { wipeSignetSecrets(value); }
};

}  // namespace

SignetEngineSettings signetEngineSettings(const json& document, ISignetCredentialStore* store) {
  SignetEngineSettings engine;
  engine.settings = parseSignetSettings(document, store);
  const json* signet = protocolSettings(document, int(SettingsProtocol::Signet));
  const bool runnable = engine.settings && !engine.settings->keySets.empty();
  engine.forcePassive = !runnable && signetSettingString(signet, "mode", "") != "disabled";
  return engine;
}

SignetSettingsUpdater::SignetSettingsUpdater(ISignetSettingsDocumentStore& documents,
                                             ISignetCredentialStore& credentials, UtcClock clock)
    : documents_(documents), credentials_(credentials), clock_(std::move(clock)) {}

SignetSettingsUpdateResult SignetSettingsUpdater::update(const json& patch, json* saved) {
  return update(patch, saved, {});
}

SignetSettingsUpdateResult SignetSettingsUpdater::update(const json& patch, json* saved,
                                                         const SignetSettingsUpdateSteps& steps) {
  using Status = SignetSettingsUpdateStatus;
  if (!patch.is_object()) return {Status::Refused, kSettingsPatchNotObjectMessage, {}};
  if (namesCredentialReference(patch)) {
    OVLOG(3).message("Sig-Net credential references are internal");
    return {Status::Refused, kCredentialReferenceRefusal, {}};
  }

  std::lock_guard<std::mutex> lock(mutex_);
  json document;
  if (!documents_.load(document)) return {Status::Failed, kSettingsNotLoadedMessage, {}};
  if (!document.is_object()) document = json::object();
  const json previous = document;
  WipeOnExit wipeDocument{document};

  try {
    const json* patchedSignet = protocolSettings(patch, int(SettingsProtocol::Signet));
    if (patchedSignet != nullptr &&
        (patchedSignet->contains("k0Hex") || patchedSignet->contains("k0Passphrase")))
      ensureSignetObject(document)["k0SetAt"] = formatIso8601Utc(clock_());
    if (steps.advanceSession)
      steps.advanceSession(document, patch);
    else
      advanceSessionForOpenSwitch(document, patch);
    document.merge_patch(patch);
    if (steps.afterMerge) steps.afterMerge(document);
    mergeSignetSettings(document);
  } catch (const std::exception& error) {
    // Fixed texts and the JSON library's type errors, which name types, never values.
    return {Status::Refused, error.what(), std::current_exception()};
  }

  SignetCredentialTransaction transaction(&credentials_);
  std::string errorText;
  if (!storeSignetSecrets(previous, document, credentials_, transaction, &errorText)) {
    OVLOG(4).error(errorText).message("Failed to protect Sig-Net credentials");
    return {Status::Failed, kSecretsNotSavedMessage, {}};
  }
  if (!documents_.save(document)) return {Status::Failed, kSettingsNotSavedMessage, {}};
  logLeftoverCredentials(transaction.commit());
  if (saved != nullptr) *saved = document;
  return {Status::Saved, {}, {}};
}

bool SignetSettingsUpdater::checkAtRuntimeStart(json& document) {
  return checkAtRuntimeStart(document, {});
}

bool SignetSettingsUpdater::checkAtRuntimeStart(json& document, const StartupStep& beforeSignet) {
  std::lock_guard<std::mutex> lock(mutex_);
  json loaded;
  if (!documents_.load(loaded)) {
    OVLOG(4).message("Sig-Net settings could not be loaded");
    return false;
  }
  if (!loaded.is_object()) loaded = json::object();
  if (beforeSignet && beforeSignet(loaded)) documents_.save(loaded);
  const json previous = loaded;
  WipeOnExit wipeLoaded{loaded};

  std::string resetReason;
  advanceSignetManagerSessionId(loaded, resetReason);
  if (!resetReason.empty()) {
    OVLOG(3)
        .error(resetReason)
        .message("Invalid persisted Sig-Net settings were reset to safe defaults");
  }

  SignetCredentialTransaction transaction(&credentials_);
  std::string errorText;
  json& signet = ensureSignetObject(loaded);
  if (!storeSignetSecrets(previous, loaded, credentials_, transaction, &errorText)) {
    OVLOG(4).error(errorText).message(
        "Sig-Net discovery disabled because credentials could not be protected");
    wipeSignetSecrets(signet);
    signet["mode"] = "passive";
    signet["keySets"] = json::array();
  } else if (!documents_.save(loaded)) {
    OVLOG(4).message(
        "Sig-Net discovery disabled because the manager session ID could not be persisted");
    wipeSignetSecrets(signet);
    signet["mode"] = "disabled";
    signet["keySets"] = json::array();
  } else {
    logLeftoverCredentials(transaction.commit());
  }
  document = loaded;
  return true;
}
