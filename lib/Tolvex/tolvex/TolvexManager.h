#pragma once

// The protocol engine of the Tolvex nodes: one TolvexDevice per node IP, the node's record
// with its connection state and the latest copy of every page read, the refresh of those
// pages while somebody needs them, the time-out of silent nodes, and a node's state carried
// over an IP change.
//
// Threads: the controller's tick (tick, and through dispatchHttpCompletions every page
// completion and the callbacks), API threads (demand, moves, removals, immediate refresh) and
// the view refresh (lock, hasDevice, addDevice). HTTP workers never enter the manager: their
// results wait in each device's client until dispatchHttpCompletions runs them on the tick.
//
// Locks: one recursive mutex guards everything and is held by every operation, also while the
// callbacks run. It comes before the unified device manager's lock, never after it. A
// device's destruction (which may wait for its client's workers) never happens under it:
// erased devices are cancelled at once and destroyed on the reaper's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ITolvexStatisticsReporter.h"
#include "IUnifiedDeviceProtocolManager.h"
#include "TolvexClock.h"
#include "TolvexDevice.h"
#include "TolvexDeviceInfo.h"
#include "TolvexDeviceReaper.h"
#include "TolvexEndpoint.h"
#include "Uuid.h"

namespace tolvex {

class TolvexManager : public IUnifiedDeviceProtocolManager {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;
  using DeviceIpChangedCallback =
      std::function<void(const Uuid& uuid, const std::string& oldIp, const std::string& newIp)>;
  using DeviceMovedCallback =
      std::function<void(const std::string& oldIp, const std::string& newIp)>;
  using IndexRefreshedCallback =
      std::function<void(const TolvexDevice&, const DeviceIndex&, TolvexDeviceInfo&)>;
  // Called under the mutex just before a record is erased, so that nothing keeps pointing at
  // it (the bridge detaches it from the unified devices).
  using DeviceInfoErasingCallback = std::function<void(TolvexDeviceInfo&)>;
  using EndpointList = std::vector<TolvexEndpoint>;

  static constexpr int32_t kInitialTimeoutMs = 5000;
  static constexpr int64_t kDefaultRefreshIntervalS = 30;
  static constexpr int64_t kInitialActiveRefreshIntervalS = 3;
  static constexpr int64_t kIpChangeLifetimeNs = 60'000'000'000;
  static inline const std::string kWebApiBasePath = "/web-api";

  explicit TolvexManager(TolvexClock clock = TolvexClock::standard());
  // Cancels every device, so no callback of theirs runs after the manager is gone.
  ~TolvexManager() override;
  TolvexManager(const TolvexManager&) = delete;
  TolvexManager& operator=(const TolvexManager&) = delete;

  // The engine interface.
  int protocolIndex() const override { return IProtocolManager::TolvexIndex; }
  std::string name() const override { return "Tolvex"; }
  // `nowUs`: wall clock in microseconds since 1970. Marks nodes silent for longer than
  // timeoutMs as disconnected (once); does nothing in passive mode.
  void removeTimeoutedDevices(int64_t nowUs) override;
  void setMode(ProtocolMode mode) override;
  ProtocolMode getMode() const override;
  // Forgets every device with its record, refresh state and demand.
  void clearDevices() override;
  std::vector<DeviceLink> getDeviceLinks() const override { return {}; }

  // Keeps the device table and the records still for as long as the lock object lives.
  Lock lock();

  // Null when a device is registered at `ip` already. The pointer stays valid while the
  // device stays registered.
  TolvexDevice* addDevice(const std::string& ip, uint16_t port, std::string basePath);
  bool hasDevice(const std::string& ip);
  TolvexDevice* getDevice(const std::string& ip);
  std::shared_ptr<TolvexDevice> getSharedDevice(const std::string& ip);
  // The record of `ip`, or null; use it while holding lock().
  TolvexDeviceInfo* getDeviceInfo(const std::string& ip);
  // Every record in IP order, under the mutex.
  void forEachDeviceInfo(
      const std::function<void(const std::string& ip, TolvexDeviceInfo&)>& visit);
  bool removeDevice(const std::string& ip);
  // Re-keys the device and its whole state to `newIp`, replacing what was there.
  bool moveDeviceToIp(const std::string& oldIp, const std::string& newIp);

  // IP changes announced before the node reports from its new address (kept 60 s).
  void registerIpChange(const std::string& oldIp, const std::string& newIp);
  std::optional<std::string> takeIpChange(const std::string& newIp);
  void expireIpChanges();

  void setDeviceIpChangedCallback(DeviceIpChangedCallback callback);
  void setDeviceMovedCallback(DeviceMovedCallback callback);
  void setIndexRefreshedCallback(IndexRefreshedCallback callback);
  void setDeviceInfoErasingCallback(DeviceInfoErasingCallback callback);
  void notifyDeviceIpChanged(const Uuid& uuid, const std::string& oldIp, const std::string& newIp);

  // Completions, IP-change expiry, one refresh pass, the time-out check.
  void tick();
  // Runs every device's finished HTTP callbacks on this thread, outside the mutex.
  void dispatchHttpCompletions();

  // Refresh scheduling.
  void loadRefreshIntervals();
  void refreshDevices(const std::string& requestId);
  void requestRefresh(const std::string& ip, TolvexEndpoint endpoint);
  void resetRefreshState(const std::string& ip);
  void holdRefresh(const std::string& ip, int64_t ms);
  void setRefreshPaused(const std::string& ip, bool paused);
  void requestEndpoints(const std::string& ip, const EndpointList& endpoints,
                        EndpointDemandPriority priority);
  void releaseEndpoints(const std::string& ip, const EndpointList& endpoints,
                        EndpointDemandPriority priority);
  // A node known at `oldIp` reports from `newIp`: its demand moves there and everything kept
  // under `oldIp` goes.
  void transferEndpointDemand(const std::string& oldIp, const std::string& newIp);
  bool hasActiveDemand(const std::string& ip, TolvexEndpoint endpoint);
  // How often the endpoint is asked for at that priority and not yet released.
  int64_t demandCount(const std::string& ip, TolvexEndpoint endpoint,
                      EndpointDemandPriority priority);
  bool isPendingEndpoint(const std::string& ip, TolvexEndpoint endpoint);
  bool isRefreshInFlight(const std::string& ip);

  // The manager's clocks, for the bridge's record times.
  int64_t systemMicros() const { return clock_.systemMicros(); }
  int64_t steadyNanos() const { return clock_.steadyNanos(); }

  // Configuration, written by the controller while it sets the manager up (before the first
  // tick), or later under lock().
  int32_t timeoutMs = kInitialTimeoutMs;
  ITolvexStatisticsReporter* statisticsReporter = nullptr;
  std::map<TolvexEndpoint, int64_t> refreshIntervals;
  int64_t activeRefreshIntervalS = kInitialActiveRefreshIntervalS;
  bool intervalsLoaded = false;

 private:
  using Devices = std::map<std::string, std::shared_ptr<TolvexDevice>>;
  using Demand = std::map<std::string, std::map<TolvexEndpoint, int64_t>>;
  struct IpChange {
    std::string oldIp;
    int64_t expiresNs = 0;
  };
  template <class T>
  using Getter = void (TolvexDevice::*)(const TolvexDevice::ReadCallback<T>&) const;
  template <class T>
  using Member = std::optional<T> TolvexDeviceInfo::*;

  std::vector<std::shared_ptr<TolvexDevice>> snapshotDevices() const;
  void bindHttpSuccessCallback(const std::shared_ptr<TolvexDevice>& device);
  // Cancels a device that leaves the table and hands it to the reaper.
  void retireDevice(std::shared_ptr<TolvexDevice> device);
  void eraseDeviceInfo(std::map<std::string, TolvexDeviceInfo>::iterator record);
  // Erases every per-device entry of `ip`, the device and its record included.
  void forgetIp(const std::string& ip);
  bool isRegistered(const TolvexDevice& device) const;

  int64_t intervalOf(TolvexEndpoint endpoint) const;
  bool isWanted(const std::string& ip, TolvexEndpoint endpoint, bool hasActive) const;
  bool takeIfDue(const std::string& ip, TolvexEndpoint endpoint, int64_t intervalS, int64_t now);
  bool refreshPending(const std::string& ip, TolvexDevice& device, int64_t now);
  bool refreshRegular(const std::string& ip, TolvexDevice& device, bool hasActive, int64_t now);
  void startRead(const std::string& ip, TolvexDevice& device, TolvexEndpoint endpoint,
                 const char* kind);
  template <class T>
  void startPageRead(const std::string& ip, TolvexDevice& device, Getter<T> read, Member<T> member,
                     const char* kind);
  void startIndexRead(const std::string& ip, TolvexDevice& device);
  void startOutputPortsRead(const std::string& ip, TolvexDevice& device);
  void onIndexRead(const std::string& ip, HttpResult result, const DeviceIndex& index);
  void onIndexRetryRead(const std::string& ip, HttpResult result, const DeviceIndex& index);
  void clearInFlight(const std::string& ip);

  TolvexClock clock_;
  mutable std::recursive_mutex mutex_;
  Devices devices_;
  std::map<std::string, TolvexDeviceInfo> deviceInfos_;
  std::map<std::string, std::map<TolvexEndpoint, int64_t>> lastRefresh_;
  std::map<std::string, bool> inFlight_;
  std::map<std::string, bool> paused_;
  std::map<std::string, int64_t> holdUntil_;
  Demand normalDemand_;
  Demand activeDemand_;
  std::map<std::string, std::set<TolvexEndpoint>> pendingEndpoints_;
  std::map<std::string, IpChange> ipChanges_;
  DeviceIpChangedCallback deviceIpChangedCallback_;
  DeviceMovedCallback deviceMovedCallback_;
  IndexRefreshedCallback indexRefreshedCallback_;
  DeviceInfoErasingCallback deviceInfoErasingCallback_;
  ProtocolMode mode_ = ProtocolMode::Active;
  // Last member: destroyed first, so the devices it still holds go while the tables exist.
  TolvexDeviceReaper reaper_;
};

}  // namespace tolvex
