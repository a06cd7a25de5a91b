/*
 * Passes INetworkController calls on to the controller of the running generation, which kMember
 * picks out of MarlixRuntimeServices. Most methods give proxy::forward a member function pointer
 * and their arguments. refreshNetwork uses the skipping variant, activityLogger the one for
 * references, and state opens its own access scope because its fallback depends on the host.
 */
#include "LazyNetworkController.h"

#include "MarlixRuntimeHost.h"
#include "RuntimeProxySupport.h"

using namespace mx::runtime;
using org::openapitools::server::model::HostNetworkInterface;
using org::openapitools::server::model::RdmDeviceChain;

namespace {
// Names a field, not an object, so each call looks the controller up afresh and none is held
// across a restart.
constexpr auto kMember = &MarlixRuntimeServices::networkController;
}

LazyNetworkController::LazyNetworkController(MarlixRuntimeHost& host) : host_(host) {}

int32_t LazyNetworkController::state() {
  {
    // The inner block ends the access scope before the host is asked for its state below.
    RuntimeAccessScope scope(host_.currentServices(), false);
    if (scope && scope->networkController) return scope->networkController->state();
  }
  // Every host state except Starting gives kServerIdle, even when services exist but their
  // networkController is null.
  return host_.state() == MarlixRuntimeHost::State::Starting ? kServerStarting : kServerIdle;
}

std::vector<UIDevice> LazyNetworkController::devices() {
  return proxy::forward(host_, kMember, &INetworkController::devices);
}

std::vector<UIDevice> LazyNetworkController::snapshot() {
  return proxy::forward(host_, kMember, &INetworkController::snapshot);
}

std::shared_ptr<UIDevice> LazyNetworkController::device(const std::string& id) {
  return proxy::forward(host_, kMember, &INetworkController::device, id);
}

std::shared_ptr<UIDevice> LazyNetworkController::deviceByAlternateId(const std::string& key) {
  return proxy::forward(host_, kMember, &INetworkController::deviceByAlternateId, key);
}

void LazyNetworkController::removeDevice(const std::string& id) {
  proxy::forward(host_, kMember, &INetworkController::removeDevice, id);
}

void LazyNetworkController::setConnectionStatus(const std::string& id, DisconnectMode mode) {
  proxy::forward(host_, kMember, &INetworkController::setConnectionStatus, id, mode);
}

std::vector<HostNetworkInterface> LazyNetworkController::discoverNetworkInterfaces() {
  return proxy::forward(host_, kMember, &INetworkController::discoverNetworkInterfaces);
}

void LazyNetworkController::refreshNetwork() {
  // A refresh skipped here is not remembered or repeated once a runtime starts.
  proxy::forwardOrSkip(host_, kMember, &INetworkController::refreshNetwork);
}

void LazyNetworkController::reorderDevices(const std::vector<RdmDeviceChain>& chains,
                                           const std::string& requestId) {
  proxy::forward(host_, kMember, &INetworkController::reorderDevices, chains, requestId);
}

void LazyNetworkController::rediscoverNetwork() {
  proxy::forward(host_, kMember, &INetworkController::rediscoverNetwork);
}

IDeviceActivityLogger& LazyNetworkController::activityLogger() {
  return proxy::access(host_, kMember, &INetworkController::activityLogger);
}
