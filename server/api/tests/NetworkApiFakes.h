/*
 * Answers the API's calls from plain public members, so a test sets a field and the next call sees
 * it. Operations that need no answer do nothing or return a fixed value, and tests that care about
 * them override them in a subclass. The discovery fake also has behaviour of its own: it keeps the
 * callback it is given and runs it when a test ends an open window. The publisher works the other
 * way round and collects what it is sent.
 */
#pragma once

// Stand-ins for every source the network API core reads: controller rows and state, protocol
// modes with a discovery window, the settings and group store, other controllers heard.

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ExternalControllerSnapshot.h"
#include "IGroupRepository.h"
#include "INetworkController.h"
#include "INotificationPublisher.h"
#include "ISettingsRepository.h"
#include "ResolvedDeviceFixture.h"

namespace mx::test {

class FakeNetworkController : public INetworkController {
 public:
  // Atomic, so that a test may change the state while another thread reads it.
  std::atomic<int32_t> currentState{kServerRunning};
  std::vector<UIDevice> present;
  std::vector<UIDevice> absent;
  std::vector<org::openapitools::server::model::HostNetworkInterface> interfaces;

  int32_t state() override { return currentState.load(); }
  std::vector<UIDevice> devices() override { return present; }
  std::vector<UIDevice> snapshot() override { return absent; }
  // Finds nothing, even for rows in the present list; a test that needs a lookup by id has to
  // override this.
  std::shared_ptr<UIDevice> device(const std::string&) override { return nullptr; }
  std::shared_ptr<UIDevice> deviceByAlternateId(const std::string&) override { return nullptr; }
  void removeDevice(const std::string&) override {}
  void setConnectionStatus(const std::string&, DisconnectMode) override {}
  std::vector<org::openapitools::server::model::HostNetworkInterface> discoverNetworkInterfaces()
      override {
    return interfaces;
  }
  void refreshNetwork() override {}
  void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&,
                      const std::string&) override {}
  void rediscoverNetwork() override {}
  // The return type is a reference, so there is no empty answer to give; throwing makes an
  // unexpected use visible at once.
  IDeviceActivityLogger& activityLogger() override {
    throw std::logic_error("no activity logger in this fake");
  }
};

// Ends its discovery window the way the coordinator does: the callback runs only when a
// window was open.
class FakeDiscoveryManagers : public FakeTickLockSource {
 public:
  std::map<int32_t, int32_t> modes;
  bool windowActive = false;
  WindowFinishedCallback finished;

  // A protocol without an entry in the map reports mode 0.
  ProtocolMode protocolMode(uint8_t protocol) override {
    auto found = modes.find(protocol);
    return found == modes.end() ? ProtocolMode(0) : ProtocolMode(found->second);
  }
  bool isDiscoveryWindowActive() override { return windowActive; }
  // An empty function takes the callback away again; endWindow() tests for that before it calls.
  void setDiscoveryWindowFinishedCallback(WindowFinishedCallback callback) override {
    finished = std::move(callback);
  }
  void endWindow() {
    if (!windowActive) return;
    // Cleared before the callback runs, so the callback already sees a closed window and a second
    // call does nothing.
    windowActive = false;
    if (finished) finished();
  }
};

class FakeSettingsRepository : public ISettingsRepository {
 public:
  std::map<SettingsField, nlohmann::json> stored;
  // Makes the load by field throw, as opposed to finding nothing; the load by text key is not
  // affected.
  bool failLoads = false;

  bool load(SettingsField field, std::optional<nlohmann::json>& value) override {
    if (failLoads) throw std::runtime_error("store is gone");
    auto found = stored.find(field);
    // A missing field is a successful load with an empty value, so true does not mean that a value
    // was found.
    if (found == stored.end())
      value.reset();
    else
      value = found->second;
    return true;
  }
  bool save(SettingsField field, const nlohmann::json& value) override {
    stored[field] = value;
    return true;
  }
  // Settings under a text key are not kept: saving reports success and loading still finds
  // nothing.
  bool load(const std::string&, std::optional<nlohmann::json>& value) override {
    value.reset();
    return true;
  }
  bool save(const std::string&, const nlohmann::json&) override { return true; }
};

class FakeGroupRepository : public IGroupRepository {
 public:
  std::map<std::string, nlohmann::json> groupsByRig;

  nlohmann::json createGroup(const std::string&, const std::string&,
                             const std::optional<std::string>&) override {
    return nullptr;
  }
  nlohmann::json loadGroups(const std::string& rigId) override {
    auto found = groupsByRig.find(rigId);
    // An unknown rig gives an empty array and not null, so callers can loop over the result.
    return found == groupsByRig.end() ? nlohmann::json::array() : found->second;
  }
  bool updateGroup(const std::string&, const std::string&, const nlohmann::json&) override {
    return false;
  }
  bool deleteGroup(const std::string&, const std::string&) override { return false; }
};

class FakeControllerSource : public IExternalControllerSource {
 public:
  ExternalControllerSnapshot seen;
  // The argument is ignored, so entries in seen do not age out.
  ExternalControllerSnapshot snapshot(int) const override { return seen; }
};

class RecordingPublisher : public INotificationPublisher {
 public:
  std::vector<std::string> messages;
  void publish(const std::string& message) override { messages.push_back(message); }
};

}  // namespace mx::test
