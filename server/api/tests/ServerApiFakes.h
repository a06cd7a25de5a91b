#pragma once

// Recording fakes of what the server core calls: the network managers, a link manager with
// persistence, crash reporting.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OVNetworkLinkManagerInterface.h"
#include "OVNetworkLinkPersistenceInterface.h"
#include "OVX86NetworkLink.h"
#include "ServerApiPorts.h"
#include "ServerSettingsReaders.h"
#include "SignetSettings.h"

namespace server_api_test {

class FakeNetworkManagers : public IServerNetworkManagers {
 public:
  void setProtocolMode(uint8_t protocol, int32_t mode) override {
    modes.emplace_back(protocol, mode);
  }
  void setSensorPollingInterval(std::optional<uint32_t> interval) override {
    pollingIntervals.push_back(interval);
  }
  void setAllowPassiveTransport(bool allow) override { passiveTransport.push_back(allow); }
  void applySignetSettings(const SignetSettings& settings) override {
    signetSessionIds.push_back(settings.managerSessionId);
  }
  void startDiscoveryWindow(std::chrono::milliseconds duration, bool promote) override {
    windows.emplace_back(duration, promote);
  }
  bool isTolvexEnabled() override { return tolvexEnabled; }
  void refreshTolvexDevice(const std::string& requestId) override {
    tolvexRefreshes.push_back(requestId);
  }
  bool isCommunicationPaused() override { return paused; }

  std::vector<std::pair<uint8_t, int32_t>> modes;
  std::vector<std::optional<uint32_t>> pollingIntervals;
  std::vector<bool> passiveTransport;
  std::vector<uint32_t> signetSessionIds;
  std::vector<std::pair<std::chrono::milliseconds, bool>> windows;
  std::vector<std::string> tolvexRefreshes;
  bool tolvexEnabled = true;
  bool paused = false;
};

// Host links by name and index, and the disabled list the runtime keeps.
class FakeLinkManager : public OVNetworkLinkManagerInterface,
                        public OVNetworkLinkPersistenceInterface {
 public:
  explicit FakeLinkManager(std::vector<std::pair<std::string, uint32_t>> links = {}) {
    for (auto& [name, index] : links) {
      OVX86NetworkLink link;
      link.name = name;
      link.interfaceIndex = index;
      links_.push_back(link);
    }
  }
  LinkList getNetworkLinks() override {
    LinkList list;
    for (auto& link : links_) list.push_back(&link);
    return list;
  }
  LinkList getAllLinks() override { return getNetworkLinks(); }
  LinkList getEnabledLinks() override { return getNetworkLinks(); }
  bool setLinkEnabled(const OVNetworkLinkInterface*, bool) override { return true; }
  bool isLinkEnabled(const OVNetworkLinkInterface*) override { return true; }
  void updateNetworkLinks() override {}

  void setDisabledInterfaceNames(const std::vector<std::string>& names) override {
    disabled = normalizeInterfaceNames(names);
    sets.push_back(disabled);
  }
  std::vector<std::string> getDisabledInterfaceNames() override { return disabled; }

  std::vector<std::string> disabled;
  std::vector<std::vector<std::string>> sets;

 private:
  std::vector<OVX86NetworkLink> links_;
};

class FakeTelemetry : public IServerTelemetry {
 public:
  bool crashReportingRunning() override { return running; }
  void setCrashReportUser(const std::optional<nlohmann::json>& user) override {
    users.push_back(user);
  }
  void scheduleSentryUploads() override { ++scheduled; }
  void setArtifactUploadsEnabled(bool enabled) override { consents.push_back(enabled); }

  bool running = true;
  std::vector<std::optional<nlohmann::json>> users;
  int scheduled = 0;
  std::vector<bool> consents;
};

}  // namespace server_api_test
