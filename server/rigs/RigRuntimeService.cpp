#include "RigRuntimeService.h"

#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "OVLogSession.h"
#include "OVLogging.h"
#include "RigRuntimeErrors.h"

using nlohmann::json;

namespace {

constexpr int kSkippedUniverse = 32767;
constexpr std::chrono::seconds kObservedWindow{20};

const char* stateText(RigHostState state) {
  switch (state) {
    case RigHostState::Starting:
      return "starting";
    case RigHostState::Running:
      return "running";
    case RigHostState::Stopping:
      return "stopping";
    case RigHostState::Failed:
      return "failed";
    case RigHostState::Stopped:
      break;
  }
  return "idle";
}

json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

RigRuntimeService::RigRuntimeService(IRigRuntimeHost& host, IRigDiscoveryControl& discovery,
                                     ObservedUniverseAccess universes,
                                     std::shared_ptr<IRigRepository> rigs,
                                     std::function<void()> onChange,
                                     std::chrono::nanoseconds startupTimeout,
                                     RigRuntimeSession session)
    : host_(host),
      discovery_(discovery),
      universes_(std::move(universes)),
      rigs_(std::move(rigs)),
      onChange_(std::move(onChange)),
      startupTimeout_(startupTimeout),
      session_(std::move(session)) {
  if (!session_.hasSessionUser)
    session_.hasSessionUser = [] {
      OVLogging::SessionUser user = OVLogging::LogSession::instance().sessionUser();
      return user.guest || !user.userId.empty();
    };
  if (!session_.setActiveRigId)
    session_.setActiveRigId = [](const std::string& rigId) {
      OVLogging::LogSession::instance().setActiveRigId(rigId);
    };
  // Runs under the controller mutex: the status lock only, the change callback after it.
  discovery_.setSecondDiscoveryWindowFinishedCallback([this] {
    {
      std::lock_guard status(statusMutex_);
      if (status_.discoveryState == "running") status_.discoveryState = "complete";
    }
    changed();
  });
}

void RigRuntimeService::changed() {
  if (onChange_) onChange_();
}

void RigRuntimeService::requireSessionUser() {
  if (!session_.hasSessionUser()) throw RigRuntimeForbiddenError("A session user is required");
}

json RigRuntimeService::statusJson() {
  // The host first: the status lock is a leaf.
  const RigHostState state = host_.state();
  const uint64_t generation = host_.generation();
  std::lock_guard lock(statusMutex_);
  return {{"runtimeState", stateText(state)},
          {"discoveryState", status_.discoveryState},
          {"complete", status_.discoveryState == "complete"},
          {"generation", generation},
          {"mode", textOrNull(status_.mode)},
          {"activeRigId", textOrNull(status_.activeRigId)},
          {"error", textOrNull(status_.error)}};
}

json RigRuntimeService::status() {
  requireSessionUser();
  return statusJson();
}

json RigRuntimeService::start(const json& body) {
  requireSessionUser();
  auto mode = body.is_object() ? body.find("mode") : json::const_iterator();
  if (!body.is_object() || mode == body.end() || !mode->is_string() || body.size() > 2)
    throw std::invalid_argument("mode is required");
  const std::string modeText = mode->get<std::string>();
  if (modeText != "discover" && modeText != "active")
    throw std::invalid_argument("mode must be discover or active");
  const auto rigIdMember = body.find("rigId");
  if (body.size() == 2 && rigIdMember == body.end())
    throw std::invalid_argument("request contains unsupported fields");
  const bool discover = modeText == "discover";
  if (discover && rigIdMember != body.end())
    throw std::invalid_argument("rigId is not allowed in discover mode");
  std::string rigId;
  if (!discover) {
    if (rigIdMember == body.end() || !rigIdMember->is_string() ||
        rigIdMember->get_ref<const std::string&>().empty())
      throw std::invalid_argument("rigId is required for active mode");
    rigId = rigIdMember->get<std::string>();
    if (!rigs_->get(rigId)) throw RigRuntimeNotFoundError("rig_not_found");
  }

  std::string failure;
  {
    std::lock_guard service(serviceMutex_);
    bool same = false;
    {
      std::lock_guard status(statusMutex_);
      same = status_.mode == modeText && status_.activeRigId == rigId;
    }
    if (same && host_.isRunning()) return statusJson();
    stopLocked();
    // Set before the host starts: its factory loads the rig's snapshot and devices by this id.
    session_.setActiveRigId(rigId);
    if (discover && universes_.clear) universes_.clear();
    {
      std::lock_guard status(statusMutex_);
      status_ = Status{modeText, rigId, discover ? "running" : "idle", {}};
    }
    if (!host_.start()) {
      failure = host_.lastError();
      if (failure.empty()) failure = "The runtime did not start";
      session_.setActiveRigId({});
      std::lock_guard status(statusMutex_);
      status_ = Status{{}, {}, "idle", failure};
    } else {
      discovery_.reinstallCallbacks();
      if (discover && !discovery_.startDiscoveryWindow(startupTimeout_, true))
        handleDiscoveryStartFailure("Failed to start Marlix discovery");
    }
  }
  changed();
  if (!failure.empty()) {
    OVLOG(4).event("rigs.runtime.start_failed").error(failure).message("Rig runtime start failed");
    throw RigRuntimeStartFailedError(failure);
  }
  return statusJson();
}

void RigRuntimeService::handleDiscoveryStartFailure(const std::string& message) {
  OVLOG(4).event("rigs.runtime.discovery_failed").message(message);
  std::lock_guard status(statusMutex_);
  status_.discoveryState = "idle";
  status_.error = message;
}

void RigRuntimeService::stopLocked() {
  discovery_.stopDiscoveryWindow();
  // The host's clean-up saves the USER snapshot, which needs the active rig id still set.
  host_.stop();
  session_.setActiveRigId({});
  if (universes_.clear) universes_.clear();
  std::lock_guard status(statusMutex_);
  status_ = Status{};
}

json RigRuntimeService::stop() {
  {
    std::lock_guard service(serviceMutex_);
    stopLocked();
  }
  changed();
  return statusJson();
}

json RigRuntimeService::requestStop() {
  requireSessionUser();
  return stop();
}

bool RigRuntimeService::isActive() {
  std::lock_guard service(serviceMutex_);
  std::lock_guard status(statusMutex_);
  return status_.mode == "active" && host_.isRunning();
}

bool RigRuntimeService::stopUnlessActive() {
  {
    std::lock_guard service(serviceMutex_);
    bool active = false;
    {
      std::lock_guard status(statusMutex_);
      active = status_.mode == "active";
    }
    if (active && host_.isRunning()) return false;
    stopLocked();
  }
  changed();
  return true;
}

std::string RigRuntimeService::currentRigId() {
  std::lock_guard service(serviceMutex_);
  std::lock_guard status(statusMutex_);
  return status_.activeRigId;
}

json RigRuntimeService::retryDiscovery() {
  requireSessionUser();
  {
    std::lock_guard service(serviceMutex_);
    if (!host_.isRunning()) throw RigRuntimeConflictError("runtime_busy");
    bool running = false;
    {
      std::lock_guard status(statusMutex_);
      running = status_.discoveryState == "running";
    }
    if (running) return statusJson();
    if (discovery_.startDiscoveryWindow(startupTimeout_, true)) {
      std::lock_guard status(statusMutex_);
      status_.discoveryState = "running";
      status_.error.clear();
    } else {
      handleDiscoveryStartFailure("Failed to retry Marlix discovery");
    }
  }
  changed();
  return statusJson();
}

json RigRuntimeService::discoveryUniverses() {
  requireSessionUser();
  bool discover = false;
  {
    std::lock_guard status(statusMutex_);
    discover = status_.mode == "discover";
  }
  if (!discover || !host_.isRunning()) throw RigRuntimeConflictError("runtime_busy");
  std::map<int, std::pair<bool, bool>> seen;  // universe -> (Art-Net, sACN)
  for (const RigObservedUniverse& observed : universes_.snapshot(kObservedWindow)) {
    if (observed.universe == kSkippedUniverse) continue;
    if (observed.protocol == "artnet") seen[observed.universe].first = true;
    if (observed.protocol == "sacn") seen[observed.universe].second = true;
  }
  json list = json::array();
  for (const auto& [universe, protocols] : seen) {
    json names = json::array();
    if (protocols.first) names.push_back("artnet");
    if (protocols.second) names.push_back("sacn");
    list.push_back({{"universeId", universe}, {"protocols", std::move(names)}});
  }
  return list;
}
