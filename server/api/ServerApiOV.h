#pragma once

// The server-side operations of the REST and WebSocket API: the settings document, the
// session user, the session log file, host network interfaces, telemetry consent and the
// checks of a firmware batch request. Runs on the handler thread; the settings edits take the
// Sig-Net update lock from load to save, as the runtime-start check does.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirmwareUpdateBatchStartRequest.h"
#include "MessageStatusResponse.h"
#include "NetworkInterfaceSetEnabledRequest.h"
#include "OfflineAccountRegistration.h"
#include "OfflineAccountRegistrationResponse.h"
#include "OfflineLoginRequest.h"
#include "OfflineResumeRequest.h"
#include "OfflineSessionResponse.h"
#include "PasswordHashing.h"
#include "RegistrationProof.h"
#include "ServerAuthState.h"
#include "SessionUserUpdate.h"

class IDashboardWorkspaceRepository;
class IMetadataRepository;
class ISettingsRepository;
class IUserAccountRepository;
class IServerNetworkManagers;
class IServerTelemetry;
class OVNetworkLinkManagerInterface;
struct UserAccountRecord;
class SignetSettingsUpdater;
class MarlixSettingsDocuments;
namespace mx::auth {
class OfflineSessionLock;
}
namespace mx::signet_credentials {
class ISignetCredentialStore;
}
namespace OVLogging {
class LogSession;
}

namespace mx::api {

namespace model = org::openapitools::server::model;

inline constexpr const char* kServerVariant = "marlix";
inline constexpr const char* kServerVersion = "0.3.0";
inline constexpr int kConsentRequiredVersion = 1;
inline constexpr std::chrono::seconds kInterfaceChangeDiscoveryWindow{40};
inline constexpr const char* kSessionUserUnverifiedCode = "session_user_unverified";
inline constexpr std::chrono::seconds kOfflineValidity{15811200};  // 183 days
inline constexpr std::chrono::seconds kResumeWindow{300};
inline constexpr uint32_t kMaxFailedResumesPerWindow = 20;

// The lockout after `failedAttempts` consecutive wrong passwords: none up to 4, then 1, 2, 4
// and 8 minutes, and 15 minutes from the 9th on.
std::chrono::minutes offlineLockoutFor(uint32_t failedAttempts);

// Intervals the sensor poller accepts, in seconds.
inline constexpr uint32_t kSensorPollingIntervals[] = {10, 60, 900, 1800};

// The sensor-polling value of a settings document: nothing for on-demand polling, else the
// interval; std::invalid_argument "Invalid sensor polling interval" for any other interval.
std::optional<uint32_t> sensorPollingInterval(const nlohmann::json& document);
// `server.sensorPolling.allowPassiveTransport`, false unless it is true.
bool allowPassiveTransport(const nlohmann::json& document);
// Drops, at any depth, the members whose name holds "dsn", "secret", "token", "password" or
// "passphrase", or ends in "key", compared without case.
void dropSecretMembers(nlohmann::json& value);

class ServerApiOV {
 public:
  using Hook = std::function<void()>;
  using Predicate = std::function<bool()>;
  using UtcClock = std::function<std::chrono::system_clock::time_point()>;
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
  using ConfigTree = std::function<nlohmann::json()>;

  struct Collaborators {
    std::shared_ptr<ISettingsRepository> settings;      // required
    OVNetworkLinkManagerInterface* links = nullptr;     // required
    IServerNetworkManagers* networkManagers = nullptr;  // required
    IMetadataRepository* metadata = nullptr;
    Hook onSessionUserSet;
    // The shared dashboard workspace; absent: its operations fail as unavailable.
    IDashboardWorkspaceRepository* dashboards = nullptr;
    Hook onSessionUserSwitched;
    // True while the rig runtime runs in active mode: a cleared session user keeps the lock.
    Predicate keepsSessionLock;
    IServerTelemetry* telemetry = nullptr;
    // The configuration tree that serverConfigGet starts from; empty: the process's OVConfig.
    ConfigTree configTree;
    UtcClock clock;                 // empty: the system clock
    MonotonicClock monotonicClock;  // the resume limiter's; empty: the steady clock
    // The offline passwords' derivation; empty: PBKDF2 as the store keeps it. Only fuzzing
    // swaps in a cheap one.
    std::function<mx::auth::StoredPassword(std::string_view)> hashPassword;
    std::function<bool(std::string_view, const mx::auth::StoredPassword&)> verifyPassword;
  };

  // Throws std::invalid_argument when a required collaborator is missing.
  explicit ServerApiOV(Collaborators collaborators, OVLogging::LogSession* session = nullptr);
  ~ServerApiOV();
  ServerApiOV(const ServerApiOV&) = delete;
  ServerApiOV& operator=(const ServerApiOV&) = delete;

  // Set by the runtime after construction.
  void setUserAccountRepository(IUserAccountRepository* accounts);
  void setSessionLock(mx::auth::OfflineSessionLock* lock);
  // The updater must be the one the runtime-start check uses, so both take one lock. Without
  // a credential store no K0 can be saved.
  void setSignetCredentialStore(mx::signet_credentials::ISignetCredentialStore* store,
                                std::shared_ptr<SignetSettingsUpdater> updater);
  void setRegistrationProofKeys(std::vector<mx::auth::RegistrationProofKey> keys);

  // The account this session signed in to (offline sign-in); a clear or another identity
  // forgets it.
  void recordVerifiedAccount(const std::string& uid, const std::string& email);
  void forgetVerifiedAccount();

  // The settings document: true with an object (empty for a missing row), false when the
  // store could not be read.
  bool loadMarlixSettings(nlohmann::json& document);
  model::MessageStatusResponse serverSettingsPost(
      const std::map<std::string, nlohmann::json>& patch);
  nlohmann::json serverConfigGet();

  model::SessionUserUpdate sessionUserGet();
  model::MessageStatusResponse sessionUserPost(const model::SessionUserUpdate& update);
  std::string sessionLogsGet();
  model::MessageStatusResponse serverInterfacesIndexEnabledPut(
      int index, const model::NetworkInterfaceSetEnabledRequest& request);
  model::MessageStatusResponse setTelemetryConsent(bool granted);
  // The refusals of a firmware batch request; the batch itself is the firmware session's.
  void serverTolvexFirmwareUpdateBatchPost(const model::FirmwareUpdateBatchStartRequest& request);
  void setCrashReportUser(const std::string& id, const std::string& email,
                          const std::string& username);

  // The dashboard workspace all clients share: {"workspace": document or null}, and a save
  // with an optimistic revision check answering {"status": "ok" or "conflict", "workspace"}.
  // Client mistakes are std::invalid_argument, store failures std::runtime_error; validation
  // ends before anything is written.
  nlohmann::json loadDashboardWorkspace();
  nlohmann::json saveDashboardWorkspace(const nlohmann::json& request);

  // Offline accounts. Refusals are mx::auth::OfflineAuthError, OfflineRateLimitedError or
  // SessionLockedError with their codes, client mistakes std::invalid_argument.
  model::OfflineAccountRegistrationResponse serverAuthOfflineAccountPost(
      const model::OfflineAccountRegistration& request);
  model::OfflineSessionResponse serverAuthOfflineLoginPost(
      const model::OfflineLoginRequest& request);
  model::OfflineSessionResponse serverAuthOfflineResumePost(
      const model::OfflineResumeRequest& request);
  model::ServerAuthState serverAuthStateGet();
  // Signs this session in to the account and hands out its new ticket.
  model::OfflineSessionResponse establishOfflineSession(const UserAccountRecord& account);

 private:
  struct ResumeLimiter {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> windowStart;
    uint32_t failures = 0;
  };
  struct VerifiedAccount {
    std::string uid;
    std::string email;  // normalised
  };

  SignetSettingsUpdater& signetUpdater();
  void applySavedSettings(const nlohmann::json& document);
  bool identityVerified(const std::string& id, const std::string& email,
                        const model::SessionUserUpdate& update,
                        std::optional<VerifiedAccount>* provenByProof);
  bool namesStoredAccount(const std::string& id, const std::string& email);
  void clearAccountTicket(const std::string& uid);
  void updateCrashReportUser(const std::string& id, const std::string& email,
                             const std::string& name);
  std::chrono::system_clock::time_point now() const;
  IUserAccountRepository& requireAccounts() const;
  bool laterThanNow(const std::string& time) const;
  // Counts one failed resume, or refuses it when the window is full.
  void countFailedResume();

  Collaborators collaborators_;
  OVLogging::LogSession& session_;
  IUserAccountRepository* accounts_ = nullptr;
  mx::auth::OfflineSessionLock* sessionLock_ = nullptr;
  mx::signet_credentials::ISignetCredentialStore* credentials_ = nullptr;
  std::unique_ptr<MarlixSettingsDocuments> ownDocuments_;
  std::unique_ptr<mx::signet_credentials::ISignetCredentialStore> refusingStore_;
  std::shared_ptr<SignetSettingsUpdater> updater_;
  std::vector<mx::auth::RegistrationProofKey> proofKeys_;
  std::mutex verifiedMutex_;
  std::optional<VerifiedAccount> verified_;
  ResumeLimiter resumeLimiter_;
};

}  // namespace mx::api
