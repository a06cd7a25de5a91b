#include "ServerApiOV.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "ApiRequestScope.h"
#include "AuthErrors.h"
#include "BoundedJson.h"
#include "EmailAddress.h"
#include "IMetadataRepository.h"
#include "ISettingsRepository.h"
#include "IUserAccountRepository.h"
#include "MarlixSettingsDocuments.h"
#include "NetworkNotFoundError.h"
#include "OVConfig.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVNetworkLinkPersistenceInterface.h"
#include "OVX86NetworkLink.h"
#include "OfflineSessionLock.h"
#include "ServerApiPorts.h"
#include "ServerSettingsReaders.h"
#include "SignetCredentialStore.h"
#include "SignetSettings.h"
#include "SignetSettingsMerge.h"
#include "SignetSettingsUpdate.h"
#include "TimeText.h"

using nlohmann::json;
using namespace mx::signet_credentials;

namespace mx::api {

namespace {

enum Outcome { kRequested = 0, kSucceeded = 1, kFailed = 2, kRejected = 3 };

constexpr const char* kSettingsNotLoaded = "Failed to load existing settings";
constexpr const char* kLogFileNotFound = "Log file not found";

// Protocol order in which a saved document's modes are applied.
constexpr uint8_t kAppliedProtocols[] = {2, 1, 4, 7, 8};
constexpr uint8_t kSignetProtocol = 8;
constexpr int32_t kModeActive = 0, kModePassive = 1, kModeDisabled = 2;

// Failures of the Sig-Net normaliser that come from this server, not from the patch.
constexpr const char* kServerSideSignetFailures[] = {
    "Sig-Net manager TUID could not be generated securely",
    "Sig-Net K0 passphrase could not be derived",
    "Sig-Net manager session ID is exhausted",
};

model::MessageStatusResponse okReply(std::string message) {
  model::MessageStatusResponse reply;
  reply.setStatus("ok");
  reply.setMessage(std::move(message));
  return reply;
}

// Without the runtime's credential store nothing secret can be kept.
class RefusingCredentialStore : public ISignetCredentialStore {
 public:
  SignetCredentialResult write(std::string_view, std::span<const uint8_t>) override {
    return unavailable();
  }
  SignetCredentialReadResult read(std::string_view) override {
    SignetCredentialReadResult result;
    result.status = SignetCredentialStatus::Unavailable;
    result.message = kMessage;
    return result;
  }
  SignetCredentialResult replace(std::string_view, std::span<const uint8_t>) override {
    return unavailable();
  }
  SignetCredentialResult erase(std::string_view) override {
    return {SignetCredentialStatus::NotFound, {}};
  }

 private:
  static constexpr const char* kMessage = "Sig-Net credential store is not available";
  static SignetCredentialResult unavailable() {
    return {SignetCredentialStatus::Unavailable, kMessage};
  }
};

// Entering secure mode starts a new manager session, so nodes see newer messages.
void advanceSessionOnSecureSwitch(json& document, const json& patch) {
  const json* stored = protocolSettings(document, kSignetProtocol);
  const json* patched = protocolSettings(patch, kSignetProtocol);
  if (stored == nullptr || patched == nullptr) return;
  if (signetSettingString(patched, "securityMode", "") != "secure") return;
  if (signetSettingString(stored, "securityMode", "secure") != "open") return;
  const uint32_t session = signetSettingNumber(stored, "managerSessionId", 0);
  if (session == kLastManagerSessionId)
    throw std::runtime_error("Sig-Net manager session ID is exhausted");
  (*protocolSettings(document, kSignetProtocol))["managerSessionId"] = session + 1;
}

void dropClientPan(json& document) {
  auto client = document.find("client");
  if (client != document.end() && client->is_object()) client->erase("panEnabled");
}

// A refused update as the exception its cause calls for: client mistakes are
// std::invalid_argument, failures of the server runtime errors.
[[noreturn]] void throwRefusal(const SignetSettingsUpdateResult& result) {
  if (result.message == kSettingsPatchNotObjectMessage)
    throw std::invalid_argument("Settings patch must be an object");
  if (!result.error) throw std::invalid_argument(result.message);
  try {
    std::rethrow_exception(result.error);
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const json::exception& error) {
    throw std::invalid_argument(mx::jsonErrorSentence(error, "Settings patch"));
  } catch (const std::exception& error) {
    for (const char* text : kServerSideSignetFailures)
      if (result.message == text) throw;
    throw std::invalid_argument(error.what());
  }
}

bool containsFolded(const std::string& lowerName, std::string_view part) {
  return lowerName.find(part) != std::string::npos;
}

bool isSecretMemberName(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (std::string_view part : {"dsn", "secret", "token", "password", "passphrase"})
    if (containsFolded(lower, part)) return true;
  return lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "key") == 0;
}

std::string sessionUserKey(const OVLogging::SessionUser& user) {
  if (user.guest) return "guest";
  if (!user.userId.empty()) return "user:" + user.userId;
  if (!user.email.empty()) return "email:" + user.email;
  return {};
}

}  // namespace

std::optional<uint32_t> sensorPollingInterval(const json& document) {
  if (!document.is_object()) return std::nullopt;
  auto server = document.find("server");
  if (server == document.end() || !server->is_object()) return std::nullopt;
  auto polling = server->find("sensorPolling");
  if (polling == server->end() || !polling->is_object()) return std::nullopt;
  auto mode = polling->find("mode");
  if (mode == polling->end() || !mode->is_string()) return std::nullopt;
  if (*mode == "on_demand" || *mode == "onDemand") return std::nullopt;
  auto interval = polling->find("intervalSeconds");
  if (interval == polling->end()) return 60;
  if (interval->is_number_integer()) {
    const auto value = interval->get<int64_t>();
    for (uint32_t accepted : kSensorPollingIntervals)
      if (value == accepted) return accepted;
  }
  throw std::invalid_argument("Invalid sensor polling interval");
}

bool allowPassiveTransport(const json& document) {
  const json* flag = nullptr;
  if (document.is_object() && document.contains("server") && document["server"].is_object()) {
    const json& server = document["server"];
    if (server.contains("sensorPolling") && server["sensorPolling"].is_object()) {
      auto found = server["sensorPolling"].find("allowPassiveTransport");
      if (found != server["sensorPolling"].end()) flag = &*found;
    }
  }
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

void dropSecretMembers(json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      if (isSecretMemberName(it.key())) {
        it = value.erase(it);
      } else {
        dropSecretMembers(*it);
        ++it;
      }
    }
  } else if (value.is_array()) {
    for (json& element : value) dropSecretMembers(element);
  }
}

ServerApiOV::ServerApiOV(Collaborators collaborators, OVLogging::LogSession* session)
    : collaborators_(std::move(collaborators)),
      session_(session != nullptr ? *session : OVLogging::LogSession::instance()) {
  if (!collaborators_.settings || collaborators_.links == nullptr ||
      collaborators_.networkManagers == nullptr)
    throw std::invalid_argument("ServerApiOV needs settings, network links and network managers");
}

ServerApiOV::~ServerApiOV() = default;

void ServerApiOV::setUserAccountRepository(IUserAccountRepository* accounts) {
  accounts_ = accounts;
}

void ServerApiOV::setSessionLock(mx::auth::OfflineSessionLock* lock) { sessionLock_ = lock; }

void ServerApiOV::setSignetCredentialStore(ISignetCredentialStore* store,
                                           std::shared_ptr<SignetSettingsUpdater> updater) {
  credentials_ = store;
  updater_ = std::move(updater);
}

void ServerApiOV::setRegistrationProofKeys(std::vector<mx::auth::RegistrationProofKey> keys) {
  proofKeys_ = std::move(keys);
}

void ServerApiOV::recordVerifiedAccount(const std::string& uid, const std::string& email) {
  std::lock_guard lock(verifiedMutex_);
  verified_ = VerifiedAccount{uid, mx::auth::normalizeEmail(email)};
}

void ServerApiOV::forgetVerifiedAccount() {
  std::lock_guard lock(verifiedMutex_);
  verified_.reset();
}

std::chrono::system_clock::time_point ServerApiOV::now() const {
  return collaborators_.clock ? collaborators_.clock() : std::chrono::system_clock::now();
}

SignetSettingsUpdater& ServerApiOV::signetUpdater() {
  if (!updater_) {
    ownDocuments_ = std::make_unique<MarlixSettingsDocuments>(collaborators_.settings);
    refusingStore_ = std::make_unique<RefusingCredentialStore>();
    updater_ = std::make_shared<SignetSettingsUpdater>(*ownDocuments_, *refusingStore_,
                                                       [this] { return now(); });
  }
  return *updater_;
}

bool ServerApiOV::loadMarlixSettings(json& document) {
  document = json::object();
  std::optional<json> stored;
  if (!collaborators_.settings->load(SettingsField::MarlixSettings, stored)) return false;
  if (!stored || stored->is_null()) return true;
  if (!stored->is_object()) {
    OVLOG(3).message("Expected object for SettingsField::MarlixSettings");
    return true;
  }
  document = std::move(*stored);
  return true;
}

model::MessageStatusResponse ServerApiOV::serverSettingsPost(
    const std::map<std::string, json>& body) {
  mx::core::ApiRequestScope scope("api.server.settings.update", std::nullopt, {});
  OVLOG(2)
      .status(kRequested)
      .metadata("keys", static_cast<unsigned long>(body.size()))
      .message("Settings update requested");
  json patch = json::object();
  for (const auto& [key, value] : body) patch[key] = value;

  SignetSettingsUpdateSteps steps;
  steps.advanceSession = advanceSessionOnSecureSwitch;
  // The sensor-polling value is checked before the save, so a bad one is never stored.
  steps.afterMerge = [](json& document) {
    dropClientPan(document);
    sensorPollingInterval(document);
  };
  json saved;
  const SignetSettingsUpdateResult result = signetUpdater().update(patch, &saved, steps);
  switch (result.status) {
    case SignetSettingsUpdateStatus::Saved:
      break;
    case SignetSettingsUpdateStatus::Refused:
      OVLOG(3).status(kRejected).error(result.message).message("Settings update rejected");
      throwRefusal(result);
    case SignetSettingsUpdateStatus::Failed:
      if (result.message == kSettingsNotLoadedMessage) {
        OVLOG(4).status(kFailed).message(kSettingsNotLoaded);
        throw std::runtime_error(kSettingsNotLoaded);
      }
      if (result.message == kSettingsNotSavedMessage)
        OVLOG(4).status(kFailed).message(kSettingsNotSavedMessage);
      throw std::runtime_error(result.message);
  }

  applySavedSettings(saved);
  OVLOG(2).status(kSucceeded).message("Settings saved");
  return okReply("Settings saved");
}

void ServerApiOV::applySavedSettings(const json& document) {
  IServerNetworkManagers& managers = *collaborators_.networkManagers;
  ISignetCredentialStore* store = credentials_;
  auto signetParses = [&]() -> std::optional<SignetSettings> {
    try {
      return parseSignetSettings(document, store);
    } catch (const json::exception&) {
      return std::nullopt;
    }
  };
  auto signetValidates = [&] {
    try {
      return validateSignetSettings(document, store);
    } catch (const json::exception&) {
      return false;
    }
  };
  for (uint8_t protocol : kAppliedProtocols) {
    int32_t mode = readProtocolMode(document, protocol, kModeActive);
    if (protocol == kSignetProtocol && mode != kModeDisabled && !signetValidates())
      mode = kModePassive;
    managers.setProtocolMode(protocol, mode);
  }
  managers.setSensorPollingInterval(sensorPollingInterval(document));
  managers.setAllowPassiveTransport(allowPassiveTransport(document));
  if (auto settings = signetParses()) managers.applySignetSettings(*settings);
  if (hasNetworkInterfacesArray(document, kDisabledInterfaceNamesKey)) {
    if (auto* persistence = dynamic_cast<OVNetworkLinkPersistenceInterface*>(collaborators_.links))
      persistence->setDisabledInterfaceNames(
          readNetworkInterfaceSettings(document, kDisabledInterfaceNamesKey));
  }
}

json ServerApiOV::serverConfigGet() {
  mx::core::ApiRequestScope scope("api.server.read", std::nullopt, {});
  json reply =
      collaborators_.configTree ? collaborators_.configTree() : OVConfig::instance().toJson();
  if (!reply.is_object()) reply = json::object();
  // The configuration may name endpoints with credentials and keys; the client needs neither.
  dropSecretMembers(reply);

  bool granted = false;
  int64_t version = 0;
  if (collaborators_.metadata != nullptr) {
    std::map<std::string, std::string> values;
    collaborators_.metadata->getAllMetadata(values);
    granted = values["consent_granted"] == "true";
    const std::string& text = values["consent_version"];
    try {
      size_t used = 0;
      const long long parsed = text.empty() ? 0 : std::stoll(text, &used);
      version = used == text.size() ? parsed : 0;
    } catch (const std::exception&) {
      version = 0;
    }
  }
  reply["telemetry"] = {{"installId", session_.installId()},
                        {"sessionId", session_.sessionId()},
                        {"variant", kServerVariant},
                        {"serverVersion", kServerVersion},
                        {"consentGranted", granted},
                        {"consentVersion", version},
                        {"consentRequiredVersion", kConsentRequiredVersion},
                        {"consentPromptRequired", version != kConsentRequiredVersion}};
  return reply;
}

model::SessionUserUpdate ServerApiOV::sessionUserGet() {
  mx::core::ApiRequestScope scope("api.session.read", std::nullopt, {});
  const OVLogging::SessionUser user = session_.sessionUser();
  model::SessionUserUpdate reply;
  if (!user.userId.empty()) reply.setId(user.userId);
  if (!user.email.empty()) reply.setEmail(user.email);
  if (!user.displayName.empty()) reply.setName(user.displayName);
  if (user.guest) reply.setGuest(true);
  return reply;
}

bool ServerApiOV::identityVerified(const std::string& id, const std::string& email,
                                   const model::SessionUserUpdate& update,
                                   std::optional<VerifiedAccount>* provenByProof) {
  const std::string normalised = mx::auth::normalizeEmail(email);
  auto matches = [&](const std::string& uid, const std::string& accountEmail) {
    return !id.empty() && id == uid && (email.empty() || normalised == accountEmail);
  };
  {
    std::lock_guard lock(verifiedMutex_);
    if (verified_ && matches(verified_->uid, verified_->email)) return true;
  }
  if (!update.registrationProofIsSet()) return false;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  const mx::auth::RegistrationProofResult proof =
      mx::auth::verifyRegistrationProof(proofKeys_, update.getRegistrationProof(), seconds);
  if (!proof.valid || !matches(proof.uid, proof.email) || email.empty()) return false;
  *provenByProof = VerifiedAccount{proof.uid, proof.email};
  return true;
}

bool ServerApiOV::namesStoredAccount(const std::string& id, const std::string& email) {
  if (accounts_ == nullptr) return false;
  const std::string normalised = mx::auth::normalizeEmail(email);
  if (!id.empty()) {
    const auto account = accounts_->findByUid(id);
    return account && (email.empty() || mx::auth::normalizeEmail(account->email) == normalised);
  }
  return !email.empty() && accounts_->findByEmail(email).has_value();
}

void ServerApiOV::clearAccountTicket(const std::string& uid) {
  if (accounts_ != nullptr && !uid.empty()) accounts_->clearTicket(uid);
}

void ServerApiOV::updateCrashReportUser(const std::string& id, const std::string& email,
                                        const std::string& name) {
  IServerTelemetry* telemetry = collaborators_.telemetry;
  if (telemetry == nullptr || !telemetry->crashReportingRunning()) return;
  if (id.empty() && email.empty() && name.empty()) {
    telemetry->setCrashReportUser(std::nullopt);
    return;
  }
  json user = json::object();
  if (!id.empty()) user["id"] = id;
  if (!email.empty()) user["email"] = email;
  if (!name.empty()) user["username"] = name;
  telemetry->setCrashReportUser(user);
}

model::MessageStatusResponse ServerApiOV::sessionUserPost(const model::SessionUserUpdate& update) {
  mx::core::ApiRequestScope scope("api.session.user", std::nullopt, {});
  OVLOG(2).status(kRequested).message("Session user update requested");
  const std::string id = update.idIsSet() ? update.getId() : std::string();
  const std::string email = update.emailIsSet() ? update.getEmail() : std::string();
  const std::string name = update.nameIsSet() ? update.getName() : std::string();
  const bool guest = update.guestIsSet() && update.getGuest();
  const OVLogging::SessionUser previous = session_.sessionUser();
  const std::string previousKey = sessionUserKey(previous);

  if (guest || !id.empty() || !email.empty()) {
    // The user named here gets the single-user lock and the signed-in routes: only an
    // account this session verified may be named.
    std::optional<VerifiedAccount> proven;
    if (!guest && !identityVerified(id, email, update, &proven)) {
      OVLOG(3).status(kRejected).message("Session user is not verified");
      throw mx::auth::OfflineAuthError(kSessionUserUnverifiedCode,
                                       "Sign in to this account before using it");
    }
    const mx::auth::SessionIdentity identity =
        guest ? mx::auth::SessionIdentity{{}, {}, true}
              : mx::auth::SessionIdentity{id, mx::auth::normalizeEmail(email), false};
    if (sessionLock_ != nullptr)
      sessionLock_->acquire(identity, guest || namesStoredAccount(id, email));

    OVLogging::SessionUser next{id, email, name, false};
    if (guest) next = OVLogging::SessionUser{{}, {}, {}, true};
    const std::string nextKey = sessionUserKey(next);
    if (!previousKey.empty() && previousKey != nextKey) {
      if (collaborators_.onSessionUserSwitched) collaborators_.onSessionUserSwitched();
      clearAccountTicket(previous.userId);
    }
    // A proof makes the account this session's own, once the lock has let it in.
    if (proven) recordVerifiedAccount(proven->uid, proven->email);
    if (guest) forgetVerifiedAccount();

    session_.setSessionUser(OVLogging::SessionUser{id, email, name, false});
    updateCrashReportUser(id, email, name);
    if (guest) session_.setSessionUser(next);
    if (collaborators_.telemetry != nullptr) collaborators_.telemetry->scheduleSentryUploads();
    if (collaborators_.onSessionUserSet) collaborators_.onSessionUserSet();
    OVLOG(2).status(kSucceeded).message("Session user updated");
    return okReply("User updated");
  }

  const mx::auth::SessionIdentity current =
      previous.guest ? mx::auth::SessionIdentity{{}, {}, true}
                     : mx::auth::SessionIdentity{previous.userId,
                                                 mx::auth::normalizeEmail(previous.email), false};
  if (collaborators_.onSessionUserSwitched) collaborators_.onSessionUserSwitched();
  const bool keepLock = collaborators_.keepsSessionLock && collaborators_.keepsSessionLock();
  if (sessionLock_ != nullptr && !keepLock) sessionLock_->release(current);
  // Signing out ends the offline sign-in too: its ticket must not resume the session.
  clearAccountTicket(previous.userId);
  forgetVerifiedAccount();
  session_.clearSessionUser();
  updateCrashReportUser({}, {}, {});
  OVLOG(2).status(kSucceeded).message("Session user cleared");
  return okReply("User cleared");
}

std::string ServerApiOV::sessionLogsGet() {
  mx::core::ApiRequestScope scope("api.session.read", std::nullopt, {});
  const std::filesystem::path path = session_.logFilePath();
  if (!std::filesystem::exists(path)) throw std::runtime_error(kLogFileNotFound);
  return path.string();
}

model::MessageStatusResponse ServerApiOV::serverInterfacesIndexEnabledPut(
    int index, const model::NetworkInterfaceSetEnabledRequest& request) {
  if (index < 0) throw std::invalid_argument("Network interface index must be >= 0");
  mx::core::ApiRequestScope scope("api.server.network_interface.update", std::nullopt, {});
  const bool enabled = request.getEnabled();
  OVLOG(2)
      .status(kRequested)
      .metadata("interface.index", int32_t(index))
      .metadata("interface.enabled", enabled)
      .message("Network interface enable/disable requested");

  std::string linkName;
  bool found = false;
  for (OVNetworkLinkInterface* link : collaborators_.links->getNetworkLinks()) {
    const auto* host = dynamic_cast<const OVX86NetworkLink*>(link);
    if (host != nullptr && host->interfaceIndex == uint32_t(index)) {
      linkName = host->name;
      found = true;
      break;
    }
  }
  if (!found) {
    OVLOG(3)
        .status(kFailed)
        .metadata("interface.index", int32_t(index))
        .message("Network interface not found");
    throw mx::core::NetworkNotFoundError("Network interface not found");
  }
  auto* persistence = dynamic_cast<OVNetworkLinkPersistenceInterface*>(collaborators_.links);
  if (persistence == nullptr) {
    OVLOG(4).status(kFailed).message("Network link manager does not support persistence");
    throw std::runtime_error("Network link manager does not support persistence");
  }

  const std::vector<std::string> stored = signetUpdater().withUpdateLock([&] {
    json document;
    if (!loadMarlixSettings(document)) {
      OVLOG(4).status(kFailed).message(kSettingsNotLoaded);
      throw std::runtime_error(kSettingsNotLoaded);
    }
    std::set<std::string> disabled;
    const auto current = hasNetworkInterfacesArray(document, kDisabledInterfaceNamesKey)
                             ? readNetworkInterfaceSettings(document, kDisabledInterfaceNamesKey)
                             : persistence->getDisabledInterfaceNames();
    disabled.insert(current.begin(), current.end());
    const auto pending = readNetworkInterfaceSettings(document, kPendingDisabledInterfaceNamesKey);
    disabled.insert(pending.begin(), pending.end());
    if (enabled)
      disabled.erase(linkName);
    else
      disabled.insert(linkName);
    const std::vector<std::string> names(disabled.begin(), disabled.end());
    writeNetworkInterfaceSettings(document, kDisabledInterfaceNamesKey, names);
    document["server"]["networkInterfaces"].erase(kPendingDisabledInterfaceNamesKey);
    if (!collaborators_.settings->save(SettingsField::MarlixSettings, document)) {
      OVLOG(4).status(kFailed).message("Failed to persist network interface state");
      throw std::runtime_error("Failed to persist network interface state");
    }
    return readNetworkInterfaceSettings(document, kDisabledInterfaceNamesKey);
  });

  persistence->setDisabledInterfaceNames(stored);
  IServerNetworkManagers& managers = *collaborators_.networkManagers;
  managers.startDiscoveryWindow(kInterfaceChangeDiscoveryWindow, false);
  if (managers.isTolvexEnabled()) managers.refreshTolvexDevice("");
  OVLOG(2)
      .status(kSucceeded)
      .metadata("interface.index", int32_t(index))
      .metadata("interface.name", linkName)
      .metadata("interface.enabled", enabled)
      .message("Applied network interface change and restarted discovery");
  return okReply("Network interface change applied.");
}

model::MessageStatusResponse ServerApiOV::setTelemetryConsent(bool granted) {
  mx::core::ApiRequestScope scope("api.server.telemetry_consent.update", std::nullopt, {});
  OVLOG(2)
      .status(kRequested)
      .metadata("granted", granted)
      .message("Telemetry consent update requested");
  if (collaborators_.metadata != nullptr) {
    const std::map<std::string, std::string> values = {
        {"consent_granted", granted ? "true" : "false"},
        {"consent_version", std::to_string(kConsentRequiredVersion)},
        {"consent_timestamp", formatIso8601Utc(now())}};
    if (!collaborators_.metadata->storeMetadata(values))
      OVLOG(3).status(kFailed).message("Failed to persist telemetry consent");
  }
  if (collaborators_.telemetry != nullptr)
    collaborators_.telemetry->setArtifactUploadsEnabled(granted);
  OVLOG(2).status(kSucceeded).metadata("granted", granted).message("Telemetry consent updated");
  return okReply(granted ? "Telemetry enabled" : "Telemetry disabled");
}

void ServerApiOV::serverTolvexFirmwareUpdateBatchPost(
    const model::FirmwareUpdateBatchStartRequest& request) {
  if (request.getDeviceIds().empty())
    throw std::invalid_argument("At least one deviceId is required");
  if (collaborators_.networkManagers->isCommunicationPaused())
    throw std::runtime_error("Device communication is paused for a firmware update");
}

void ServerApiOV::setCrashReportUser(const std::string& id, const std::string& email,
                                     const std::string& username) {
  session_.setSessionUser(OVLogging::SessionUser{id, email, username, false});
  updateCrashReportUser(id, email, username);
}

}  // namespace mx::api
