#pragma once

// The two flows that change the stored Sig-Net settings: the settings update of the server
// API and the check of the persisted settings at every runtime start. Both run under one lock
// from load to commit, so an update cannot save a document naming a credential that another
// has just retired: K0 derivation keeps them off the HTTP I/O thread, so they can overlap.

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "SignetSettings.h"

namespace mx::signet_credentials {
class ISignetCredentialStore;
}

// Loads and saves the whole settings document (the settings repository in production).
class ISignetSettingsDocumentStore {
 public:
  virtual ~ISignetSettingsDocumentStore() = default;
  virtual bool load(nlohmann::json& document) = 0;
  virtual bool save(const nlohmann::json& document) = 0;
};

enum class SignetSettingsUpdateStatus {
  Saved,    // the document was saved
  Refused,  // the patch cannot be accepted; nothing was saved
  Failed    // the settings could not be stored; nothing was saved
};

struct SignetSettingsUpdateResult {
  SignetSettingsUpdateStatus status = SignetSettingsUpdateStatus::Failed;
  std::string message;  // the client's text; never holds an input value
  // Refused by an exception of the merge or of a step: that exception, for callers that
  // answer by its kind.
  std::exception_ptr error;
};

// Where a caller's update differs from the plain one. Both steps may throw to refuse.
struct SignetSettingsUpdateSteps {
  // In place of the secure-to-open session advance: runs on the loaded document, before the
  // merge.
  std::function<void(nlohmann::json& document, const nlohmann::json& patch)> advanceSession;
  // Runs on the merged document before the Sig-Net section is normalised.
  std::function<void(nlohmann::json& document)> afterMerge;
};

// What the engine gets after a saved change or at a runtime start: the parsed settings, and
// whether Sig-Net must run passive because they cannot run (a configured "disabled" stays).
struct SignetEngineSettings {
  std::optional<SignetSettings> settings;
  bool forcePassive = false;
};
SignetEngineSettings signetEngineSettings(const nlohmann::json& document,
                                          mx::signet_credentials::ISignetCredentialStore* store);

inline constexpr const char* kCredentialReferenceRefusal =
    "These Sig-Net key settings cannot be changed manually.";
inline constexpr const char* kSecretsNotSavedMessage =
    "Marlix could not securely save the Sig-Net keys. Please try again.";
inline constexpr const char* kSettingsNotSavedMessage = "Failed to save settings";
inline constexpr const char* kSettingsNotLoadedMessage = "Failed to load settings";
inline constexpr const char* kSettingsPatchNotObjectMessage =
    "Settings patch must be a JSON object";

class SignetSettingsUpdater {
 public:
  using UtcClock = std::function<std::chrono::system_clock::time_point()>;

  // One updater per settings document: its lock is what keeps the two flows apart.
  SignetSettingsUpdater(
      ISignetSettingsDocumentStore& documents,
      mx::signet_credentials::ISignetCredentialStore& credentials,
      UtcClock clock = [] { return std::chrono::system_clock::now(); });

  // Applies a JSON merge patch of the whole settings document. Derives K0 from a passphrase
  // (100,000 PBKDF2 rounds): not for an I/O thread. On Saved, `saved` gets the saved document.
  SignetSettingsUpdateResult update(const nlohmann::json& patch, nlohmann::json* saved = nullptr);
  SignetSettingsUpdateResult update(const nlohmann::json& patch, nlohmann::json* saved,
                                    const SignetSettingsUpdateSteps& steps);

  // Runs `work` under the update lock, for other edits of the same document from load to save.
  template <typename Work>
  auto withUpdateLock(Work&& work) {
    std::lock_guard<std::mutex> lock(mutex_);
    return work();
  }

  // Loads the persisted document, advances the session counter, moves any K0 into the store
  // and saves it; `document` gets what the runtime runs on (Sig-Net turned passive or
  // disabled in memory when that failed). False when no document could be loaded.
  bool checkAtRuntimeStart(nlohmann::json& document);
  // The same with a step of the runtime start of its own run first on the loaded document
  // (an object by then), under the same lock; when it reports a change, the document is saved
  // before the Sig-Net check, whether or not that save succeeds.
  using StartupStep = std::function<bool(nlohmann::json& document)>;
  bool checkAtRuntimeStart(nlohmann::json& document, const StartupStep& beforeSignet);

 private:
  ISignetSettingsDocumentStore& documents_;
  mx::signet_credentials::ISignetCredentialStore& credentials_;
  UtcClock clock_;
  std::mutex mutex_;
};
