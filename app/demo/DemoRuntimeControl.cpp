// Pause, resume, reset, stop and the status of the demo runtime.

#include <pthread.h>

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "DemoRuntime.h"
#include "ResponderApp.h"

namespace mx::demo {

namespace {

const char* stateText(DemoRuntime::State state) {
  switch (state) {
    case DemoRuntime::State::Starting:
      return "starting";
    case DemoRuntime::State::Running:
      return "running";
    case DemoRuntime::State::Paused:
      return "paused";
    case DemoRuntime::State::Resetting:
      return "resetting";
    case DemoRuntime::State::Failed:
      return "failed";
  }
  return "failed";
}

constexpr auto kPauseWaitStep = std::chrono::milliseconds(10);

}  // namespace

void DemoRuntime::setSeeded(bool value) { seeded.store(value); }

void DemoRuntime::setResetCallback(std::function<void()> callback) {
  std::lock_guard guard(hooksLock);
  resetCallback = std::move(callback);
}

void DemoRuntime::setNetworkRediscovery(std::function<void()> rediscover) {
  std::lock_guard guard(hooksLock);
  networkRediscovery = std::move(rediscover);
}

void DemoRuntime::freezeDevices(bool freeze) {
  if (freeze) {
    clock.pause();
  } else {
    clock.resume();
  }
  std::shared_lock guard(fleetLock);
  for (const std::unique_ptr<ResponderApp>& responder : responders) responder->setPaused(freeze);
}

// The user-visible state follows `paused`, except while a reset runs or after one failed.
void DemoRuntime::setStateFromPaused(bool isPaused) {
  std::lock_guard guard(stateLock);
  if (state != State::Resetting && state != State::Failed)
    state = isPaused ? State::Paused : State::Running;
}

void DemoRuntime::pause() {
  if (paused.exchange(true)) return;
  freezeDevices(true);
  setStateFromPaused(true);
}

void DemoRuntime::resume() {
  if (!paused.exchange(false)) return;
  freezeDevices(false);
  setStateFromPaused(false);
}

bool DemoRuntime::reset() {
  // Accepting marks the state at once, so two callers never both start a worker.
  {
    std::lock_guard guard(stateLock);
    if (state == State::Resetting || stopped.load()) return false;
    pausedBeforeReset = paused.load();
    state = State::Resetting;
  }
  std::lock_guard worker(resetThreadLock);
  if (resetThread.joinable()) resetThread.join();  // from the worker itself: resource deadlock
  resetThread = std::thread([this] { runReset(); });
  ::pthread_setname_np(resetThread.native_handle(), "demo-reset");
  return true;
}

void DemoRuntime::runReset() {
  try {
    if (!paused.exchange(true)) {
      freezeDevices(true);
      setStateFromPaused(true);
    }
    stopFleet();
    // The hooks run with no lock held: the seed and the network controller take their own.
    std::function<void()> callback;
    std::function<void()> rediscover;
    {
      std::lock_guard guard(hooksLock);
      callback = resetCallback;
      rediscover = networkRediscovery;
    }
    if (callback) callback();
    if (rediscover) rediscover();
    startFleet();
    bool wasPaused = false;
    {
      std::lock_guard guard(stateLock);
      wasPaused = pausedBeforeReset;
    }
    if (!wasPaused && paused.exchange(false)) freezeDevices(false);
    std::lock_guard guard(stateLock);
    state = wasPaused ? State::Paused : State::Running;
  } catch (const std::exception& error) {
    std::lock_guard guard(stateLock);
    failureMessage = error.what();
    state = State::Failed;
    paused.store(true);
  }
}

void DemoRuntime::stop() {
  if (stopped.exchange(true)) return;
  paused.store(false);
  freezeDevices(false);
  {
    std::lock_guard worker(resetThreadLock);
    if (resetThread.joinable() && resetThread.get_id() != std::this_thread::get_id())
      resetThread.join();
  }
  stopFleet();
  std::lock_guard guard(hooksLock);
  networkRediscovery = nullptr;
}

void DemoRuntime::waitWhilePaused() {
  if (!paused.load()) return;
  for (;;) {
    if (stopped.load()) return;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPauseWaitStep);
    if (!paused.load()) return;
  }
}

nlohmann::json DemoRuntime::statusJson() {
  std::shared_lock fleet(fleetLock);
  std::lock_guard guard(stateLock);
  size_t connected = 0;
  for (size_t i = 0; i < responders.size() && i < deviceLinks.size(); ++i) {
    if (!hub.isLinkOffline(deviceLinks[i])) ++connected;
  }
  const nlohmann::json& venue = *sceneDocument;
  nlohmann::json status = {
      {"state", stateText(state)},
      {"paused", paused.load()},
      {"sceneId", venue.contains("id") ? venue.at("id") : nlohmann::json()},
      {"responderCount", venue.at("devices").size()},
      {"connectedCount", connected},
      {"seeded", seeded.load()},
      {"resetAvailable", state != State::Resetting},
  };
  if (!failureMessage.empty()) status["failureMessage"] = failureMessage;
  return status;
}

}  // namespace mx::demo
