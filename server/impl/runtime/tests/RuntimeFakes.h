#pragma once

// Recording stand-ins for the objects of a runtime generation: every clean-up action and
// every destruction is written to one journal, in the order it happened.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeDeviceController.h"
#include "INetworkController.h"
#include "MarlixRuntimeServices.h"
#include "NetworkManagersStub.h"
#include "OVX86NetworkLinkManager.h"

namespace mx::test {

class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A one-shot latch: wait() blocks until open() (or returns false after `ms`).
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool wait(int ms = 5000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return open_; });
  }
  bool isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class RecordingNetworkManagers : public NetworkManagersStub {
 public:
  explicit RecordingNetworkManagers(std::shared_ptr<Journal> journal)
      : journal_(std::move(journal)) {}
  ~RecordingNetworkManagers() override { journal_->add("networkManagers.reset"); }
  void setDiscoveryWindowFinishedCallback(WindowFinishedCallback callback) override {
    journal_->add(callback ? "networkManagers.setDiscoveryWindowFinishedCallback"
                           : "networkManagers.clearDiscoveryWindowFinishedCallback");
    finished = std::move(callback);
  }
  void stopDiscoveryWindow() override { journal_->add("networkManagers.stopDiscoveryWindow"); }
  void clearRdmPolling() override { journal_->add("networkManagers.clearPollers"); }
  void addRdmResponseListener(RdmResponseListener listener) override {
    listeners.push_back(std::move(listener));
  }
  bool sendSignetRdm(const ovcontroller::signet_support::SignetSetRequest&,
                     SignetSetCompletion completion) override {
    ++signetWrites;
    if (completion) completion(true, "confirmed by the fake");
    return true;
  }
  void setBindFailureCallback(BindFailureCallback callback) override {
    bindFailure = std::move(callback);
  }
  ProtocolMode protocolMode(uint8_t) override {
    ++modeReads;
    return ProtocolMode::Passive;
  }

  WindowFinishedCallback finished;
  std::vector<RdmResponseListener> listeners;
  BindFailureCallback bindFailure;
  int signetWrites = 0;
  int modeReads = 0;

 private:
  std::shared_ptr<Journal> journal_;
};

class RecordingDeviceController : public FakeDeviceController {
 public:
  explicit RecordingDeviceController(std::shared_ptr<Journal> journal)
      : journal_(std::move(journal)) {}
  ~RecordingDeviceController() override { journal_->add("deviceController.reset"); }
  void setFirmwareUpdateSessionChangedCallback(
      std::function<void(const std::string&)> callback) override {
    firmwareCallback = std::move(callback);
    journal_->add("deviceController.setFirmwareUpdateSessionChangedCallback");
  }
  void clearFirmwareUpdateSessionChangedCallback() override {
    firmwareCallback = nullptr;
    journal_->add("deviceController.clearFirmwareUpdateSessionChangedCallback");
  }

  std::function<void(const std::string&)> firmwareCallback;

 private:
  std::shared_ptr<Journal> journal_;
};

class RecordingNetworkController : public INetworkController {
 public:
  explicit RecordingNetworkController(std::shared_ptr<Journal> journal)
      : journal_(std::move(journal)) {}
  ~RecordingNetworkController() override { journal_->add("networkController.reset"); }

  int32_t currentState = kServerRunning;
  std::vector<std::string> calls;

  int32_t state() override { return currentState; }
  std::vector<UIDevice> devices() override { return {}; }
  std::vector<UIDevice> snapshot() override { return {}; }
  std::shared_ptr<UIDevice> device(const std::string& id) override {
    calls.push_back("device " + id);
    return nullptr;
  }
  std::shared_ptr<UIDevice> deviceByAlternateId(const std::string&) override { return nullptr; }
  void removeDevice(const std::string& id) override { calls.push_back("removeDevice " + id); }
  void setConnectionStatus(const std::string&, DisconnectMode) override {}
  std::vector<org::openapitools::server::model::HostNetworkInterface> discoverNetworkInterfaces()
      override {
    return {};
  }
  void refreshNetwork() override { calls.push_back("refreshNetwork"); }
  void reorderDevices(const std::vector<org::openapitools::server::model::RdmDeviceChain>&,
                      const std::string&) override {}
  void rediscoverNetwork() override { calls.push_back("rediscoverNetwork"); }
  IDeviceActivityLogger& activityLogger() override { return logger; }

  RecordingActivityLogger logger;

 private:
  std::shared_ptr<Journal> journal_;
};

// A link manager over a fixed (empty unless given) list of links. Only one may live at a time:
// it registers itself as the process's link manager.
class RecordingLinkManager : public OVX86NetworkLinkManager {
 public:
  explicit RecordingLinkManager(std::shared_ptr<Journal> journal,
                                std::vector<OVX86NetworkLink> links = {})
      : OVX86NetworkLinkManager([links] { return links; }), journal_(std::move(journal)) {}
  ~RecordingLinkManager() override { journal_->add("networkLinkManager.reset"); }
  void updateNetworkLinks() override {
    journal_->add("networkLinkManager.updateNetworkLinks");
    if (onUpdate) onUpdate();
    OVX86NetworkLinkManager::updateNetworkLinks();
  }

  std::function<void()> onUpdate;

 private:
  std::shared_ptr<Journal> journal_;
};

// Writes `entry` to the journal when the last holder lets go.
inline std::shared_ptr<void> journalOnRelease(std::shared_ptr<Journal> journal, std::string entry) {
  return std::shared_ptr<void>(new int(0), [journal, entry](void* p) {
    journal->add(entry);
    delete static_cast<int*>(p);
  });
}

}  // namespace mx::test
