/*
 * Remembers the callbacks and listeners given to it and carries them from one runtime generation
 * to the next, while other calls go straight to the running INetworkManagers. A setter stores its
 * callback under mutex_ and installs it at once if managers are running. reinstallCallbacks puts
 * the whole remembered set on a new generation and notes its number in attachedGeneration_.
 * Listeners add up instead of replacing each other, so addRdmResponseListener checks that number
 * before it registers directly.
 */
#include "LazyNetworkManagers.h"

#include <utility>

#include "MarlixRuntimeHost.h"
#include "ResolvedDevice.h"
#include "RuntimeProxySupport.h"

using namespace mx::runtime;

LazyNetworkManagers::LazyNetworkManagers(MarlixRuntimeHost& host) : host_(host) {}

// Runs install on the current managers, inside an access scope that ends with this call, so
// install must not keep the reference. Callers hold mutex_, since the installers read the stored
// callbacks. Without managers nothing happens here, and the stored value waits for
// reinstallCallbacks.
template <class Install>
void LazyNetworkManagers::installOnCurrent(Install&& install) {
  RuntimeAccessScope scope(host_.currentServices(), false);
  if (scope && scope->networkManagers) install(*scope->networkManagers);
}

// Fits two remembered slots into the single callback the managers offer. The lambda holds copies,
// so it runs without mutex_ and without touching this object, but it also has to be built and
// installed again whenever either slot changes. The first slot runs before the second, and an
// unset slot is skipped.
void LazyNetworkManagers::installDiscoveryWindowFinishedCallback(INetworkManagers& managers) {
  managers.setDiscoveryWindowFinishedCallback(
      [first = firstWindowFinished_, second = secondWindowFinished_] {
        if (first) first();
        if (second) second();
      });
}

void LazyNetworkManagers::reinstallCallbacks() {
  // Held to the end, so no setter or listener can slip in between reading the remembered set and
  // recording the generation.
  std::lock_guard lock(mutex_);
  // Services and number are taken in one call so that they belong together; the number recorded at
  // the end must be that of the managers filled here.
  const MarlixRuntimeHost::Current current = host_.current();
  // Makes a repeated call harmless: with 3 attached and 3 running it returns, with 4 running it
  // installs. Without this check every RDM listener would be added to the same managers again.
  if (!current.services || current.generation == attachedGeneration_) return;
  RuntimeAccessScope scope(current.services, false);
  // Leaves attachedGeneration_ unchanged, so a later call can still attach this generation.
  if (!scope || !scope->networkManagers) return;
  INetworkManagers& managers = *scope->networkManagers;
  // New managers are left alone when both slots are empty. The setters differ: they install even
  // then, so that clearing a slot takes effect on managers already running.
  if (firstWindowFinished_ || secondWindowFinished_)
    installDiscoveryWindowFinishedCallback(managers);
  if (bindFailure_) managers.setBindFailureCallback(bindFailure_);
  if (bindRecovered_) managers.setBindRecoveredCallback(bindRecovered_);
  if (portShared_) managers.setPortSharedCallback(portShared_);
  for (const RdmResponseListener& listener : rdmListeners_)
    managers.addRdmResponseListener(listener);
  // Written last, because the number stands for a finished installation. From here on
  // addRdmResponseListener registers new listeners directly on this generation.
  attachedGeneration_ = current.generation;
}

void LazyNetworkManagers::setSecondDiscoveryWindowFinishedCallback(
    WindowFinishedCallback callback) {
  std::lock_guard lock(mutex_);
  // The slot has to be filled before the install, which copies both slots; the other way round the
  // managers would get the previous callback.
  secondWindowFinished_ = std::move(callback);
  installOnCurrent([this](INetworkManagers& m) { installDiscoveryWindowFinishedCallback(m); });
}

void LazyNetworkManagers::setDiscoveryWindowFinishedCallback(WindowFinishedCallback callback) {
  std::lock_guard lock(mutex_);
  firstWindowFinished_ = std::move(callback);
  // Rebuilds the combined callback from both slots, so replacing the first one keeps the second in
  // place.
  installOnCurrent([this](INetworkManagers& m) { installDiscoveryWindowFinishedCallback(m); });
}

void LazyNetworkManagers::addRdmResponseListener(RdmResponseListener listener) {
  std::lock_guard lock(mutex_);
  // Copied, not moved, because the parameter is still needed for the direct registration below.
  rdmListeners_.push_back(listener);
  const MarlixRuntimeHost::Current current = host_.current();
  // A running generation that is not attached yet is left to reinstallCallbacks, which goes
  // through the whole list including this entry. With 3 attached and 4 running, registering here
  // as well would make the listener fire twice per response.
  if (!current.services || current.generation != attachedGeneration_) return;
  RuntimeAccessScope scope(current.services, false);
  if (scope && scope->networkManagers) scope->networkManagers->addRdmResponseListener(listener);
}

void LazyNetworkManagers::setBindFailureCallback(BindFailureCallback callback) {
  std::lock_guard lock(mutex_);
  bindFailure_ = std::move(callback);
  // Installs from the stored member, since the parameter has already been moved from.
  installOnCurrent([this](INetworkManagers& m) { m.setBindFailureCallback(bindFailure_); });
}

void LazyNetworkManagers::setBindRecoveredCallback(BindRecoveredCallback callback) {
  std::lock_guard lock(mutex_);
  bindRecovered_ = std::move(callback);
  // On a generation that runs but is not attached yet, this installs at once and
  // reinstallCallbacks later sets the same stored callback again.
  installOnCurrent([this](INetworkManagers& m) { m.setBindRecoveredCallback(bindRecovered_); });
}

void LazyNetworkManagers::setPortSharedCallback(PortSharedCallback callback) {
  std::lock_guard lock(mutex_);
  portShared_ = std::move(callback);
  installOnCurrent([this](INetworkManagers& m) { m.setPortSharedCallback(portShared_); });
}

// Forwarded; without a runtime the write cannot go out, and its caller hears so once.
bool LazyNetworkManagers::sendSignetRdm(
    const ovcontroller::signet_support::SignetSetRequest& request, SignetSetCompletion completion) {
  {
    // The block closes the access scope before the fallback below, so the completion does not run
    // while this call holds access to the runtime.
    RuntimeAccessScope scope(host_.currentServices(), false);
    if (scope && scope->networkManagers)
      return scope->networkManagers->sendSignetRdm(request, std::move(completion));
  }
  // The completion is moved only on the path that returns above, so it is still intact here. It
  // runs on the calling thread before this method returns, so the caller must not hold a lock that
  // its completion takes.
  if (completion) completion(false, kSignetNoRuntimeText);
  return false;
}

bool LazyNetworkManagers::isDiscoveryWindowActive() {
  return proxy::forwardOr(host_, false, &MarlixRuntimeServices::networkManagers,
                          &INetworkManagers::isDiscoveryWindowActive);
}

bool LazyNetworkManagers::isTolvexEnabled() {
  return proxy::forwardOr(host_, false, &MarlixRuntimeServices::networkManagers,
                          &INetworkManagers::isTolvexEnabled);
}

bool LazyNetworkManagers::isCommunicationPaused() {
  // False also covers the case without a runtime, so it does not show that communication is going
  // on.
  return proxy::forwardOr(host_, false, &MarlixRuntimeServices::networkManagers,
                          &INetworkManagers::isCommunicationPaused);
}

TickLock LazyNetworkManagers::lockTick() {
  // Uses forward, not forwardOr: without a runtime there is no tick to lock, and a made-up lock
  // would let the caller carry on as if it held one.
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::lockTick);
}

UnifiedDeviceManager& LazyNetworkManagers::unifiedDeviceManager() {
  // The reference belongs to the generation running now, as do those of the accessors down to
  // llrpUnifiedDeviceBridge. Use it briefly and ask again after a restart instead of storing it.
  return proxy::access(host_, &MarlixRuntimeServices::networkManagers,
                       &INetworkManagers::unifiedDeviceManager);
}

tolvex::TolvexManager& LazyNetworkManagers::tolvexManager() {
  return proxy::access(host_, &MarlixRuntimeServices::networkManagers,
                       &INetworkManagers::tolvexManager);
}

RdmControllerManager& LazyNetworkManagers::rdmControllerManager() {
  return proxy::access(host_, &MarlixRuntimeServices::networkManagers,
                       &INetworkManagers::rdmControllerManager);
}

ArtNetRemoteDeviceManager& LazyNetworkManagers::artNetRemoteDeviceManager() {
  return proxy::access(host_, &MarlixRuntimeServices::networkManagers,
                       &INetworkManagers::artNetRemoteDeviceManager);
}

OVControllerRdmDeviceInfoManager& LazyNetworkManagers::rdmDeviceInfoManager() {
  return proxy::access(host_, &MarlixRuntimeServices::networkManagers,
                       &INetworkManagers::rdmDeviceInfoManager);
}

OV::LLRP::LlrpDeviceManager& LazyNetworkManagers::llrpDeviceManager() {
  return proxy::access(host_, &MarlixRuntimeServices::networkManagers,
                       &INetworkManagers::llrpDeviceManager);
}

OV::LLRP::LlrpUnifiedDeviceBridge& LazyNetworkManagers::llrpUnifiedDeviceBridge() {
  return proxy::access(host_, &MarlixRuntimeServices::networkManagers,
                       &INetworkManagers::llrpUnifiedDeviceBridge);
}

void LazyNetworkManagers::refreshTolvexDevice(const std::string& ip) {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::refreshTolvexDevice, ip);
}

ProtocolMode LazyNetworkManagers::protocolMode(uint8_t protocol) {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::protocolMode, protocol);
}

void LazyNetworkManagers::setProtocolMode(uint8_t protocol, ProtocolMode mode) {
  // Unlike the callbacks, the mode is not remembered here, so reinstallCallbacks does not carry it
  // into the next generation. The same holds for the other settings forwarded below.
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::setProtocolMode, protocol, mode);
}

void LazyNetworkManagers::applySignetSettings(const SignetSettings& settings) {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::applySignetSettings, settings);
}

void LazyNetworkManagers::startDiscoveryWindow(int64_t durationNanos, bool promotePassive) {
  // The duration is in nanoseconds and needs the 64-bit type: 5 seconds are 5,000,000,000, while a
  // signed 32-bit value ends at about 2.1 seconds.
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::startDiscoveryWindow, durationNanos, promotePassive);
}

void LazyNetworkManagers::stopDiscoveryWindow() {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::stopDiscoveryWindow);
}

void LazyNetworkManagers::setTolvexEnabled(bool enabled) {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::setTolvexEnabled, enabled);
}

void LazyNetworkManagers::clearRdmPolling() {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::clearRdmPolling);
}

void LazyNetworkManagers::suspendTickMonitoring() {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::suspendTickMonitoring);
}

void LazyNetworkManagers::resumeTickMonitoring() {
  // Looks the managers up anew, so after a restart between suspend and resume this reaches
  // managers that were never suspended.
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::resumeTickMonitoring);
}

void LazyNetworkManagers::enterRdmBurstMode() {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::enterRdmBurstMode);
}

void LazyNetworkManagers::setSensorPollingInterval(OVPollManager::SensorPollingSetting setting) {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::setSensorPollingInterval, setting);
}

void LazyNetworkManagers::setAllowPassiveTransport(bool allow) {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::setAllowPassiveTransport, allow);
}

void LazyNetworkManagers::requestSensorRefresh(const RdmUid& uid, bool allowPassive) {
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::requestSensorRefresh, uid, allowPassive);
}

bool LazyNetworkManagers::sendArtRdm(const ResolvedDevice& device, std::vector<uint8_t> frame) {
  // The frame is moved onward, and a caller that moved it in does not get it back if the call
  // throws. Keep a copy if the frame may have to be sent again.
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::sendArtRdm, device, std::move(frame));
}

std::vector<OVPollManager::SensorSample> LazyNetworkManagers::sensorHistory(const RdmUid& uid,
                                                                            uint8_t sensor) {
  // Throwing without a runtime keeps that case apart from a sensor that has no samples, which an
  // empty fallback would hide.
  return proxy::forward(host_, &MarlixRuntimeServices::networkManagers,
                        &INetworkManagers::sensorHistory, uid, sensor);
}
