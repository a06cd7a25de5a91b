#pragma once

// The controller's table of the Art-Net nodes it has heard: every node that answered an
// ArtPoll and every ArtDmx source that never did (source-only). It marks silent nodes on the
// tick, asks RDM-capable nodes for their tables of devices, owns the Art-RDM routes and tells
// its listeners about new and changed nodes.
//
// One recursive mutex guards the map, the callbacks, the listeners and the route manager;
// callbacks run with it held, the reply listeners after it is released (the command
// coordinator they feed takes this lock inside its own). A record pointer from `getRemoteDevice` or
// `findDeviceByIp` stays valid until `clearRemoteDevices`, the time-out of a node never
// confirmed, or the removal of a timed-out node to make room in a full table (an IP change
// re-keys the record in place); use it under `lock()` when those may run. Lock order: this mutex,
// then the unified device manager's, then the scheduler's (a leaf).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ArtNetRemoteDeviceInfo.h"
#include "ArtNetTodManager.h"
#include "ArtTodController.h"
#include "DeviceManager.h"
#include "ILocalDeviceManager.h"
#include "IRemoteDeviceManager.h"
#include "LogRateLimiter.h"

class ArtNetScheduler;
class OVConfig;
class OVSystemTimeInterface;
class UnifiedDeviceManager;

class ArtNetRemoteDeviceManager
    : public ArtTodController,
      public util::DeviceManager,
      public util::ILocalDeviceManager<ArtNetLocalDeviceInfo>,
      public util::IRemoteDeviceManager<ArtNetDeviceIdentifier, ArtNetRemoteDeviceInfo,
                                        ArtNetRemoteDeviceMap> {
 public:
  // How long after our ArtIpProg a node's ArtIpProgReply may move its record.
  static constexpr int64_t IP_PROG_REPLY_WINDOW_MICROS = 10'000'000;
  static constexpr int64_t TOD_REQUEST_INTERVAL_MICROS = 30'000'000;
  static constexpr int64_t TOD_CONTROL_INTERVAL_MICROS = 180'000'000;
  // One node per unified device the model holds.
  static constexpr size_t NODE_CAPACITY = 256;
  // The shortest span a node must answer across to be confirmed (see confirmSpanMicros).
  static constexpr int64_t CONFIRM_GAP_MICROS = 1'000'000;
  static constexpr int64_t SOURCE_ONLY_REFRESH_MICROS = 1'000'000;

  using DeviceSeen = std::function<void(const ArtNetDeviceIdentifier&, ArtNetRemoteDeviceInfo&)>;
  using IpChanged = std::function<void(IPv4, IPv4)>;
  using PollReplyListener = std::function<void(const ArtPollReplyMembers&)>;
  using IpProgReplyListener = std::function<void(std::span<const uint8_t>, IPv4)>;

  // Without a configuration the process's is read.
  explicit ArtNetRemoteDeviceManager(ArtNetScheduler* scheduler, const OVConfig* config = nullptr);
  ~ArtNetRemoteDeviceManager() override;

  // A node is confirmed when it is heard again a whole time-out (`protocols.artnet.timeout_ms`,
  // at least CONFIRM_GAP_MICROS) after its first datagram: it outlived the window after which a
  // one-off is forgotten. Forged sources must keep a flood up that long, and the table's bound
  // caps what they can fill.
  int64_t confirmSpanMicros() const;
  ArtNetRemoteDeviceManager(const ArtNetRemoteDeviceManager&) = delete;
  ArtNetRemoteDeviceManager& operator=(const ArtNetRemoteDeviceManager&) = delete;

  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

  // Intake (the socket delivery thread).
  void handleArtPollReply(const ArtPollReplyMembers* reply, const ArtNetConnectionInfo& connection);
  // `reply` holds at least the 32 bytes up to ProgDg.
  void handleArtIpProgReply(std::span<const uint8_t> reply, const ArtNetConnectionInfo& connection);
  // Called for every ArtDmx of a source that did not answer our ArtPoll: while the record
  // already shows that source as it would be written, a datagram only notes the hearing, and
  // the unified model is brought up to date when something changed or once a second.
  void observeSourceOnlyArtNetDevice(IPv4 source, const ConnectionInfo& connection,
                                     std::string_view reason);
  void todDataReceived(IPv4 source, OVNetworkLinkInterface* link,
                       std::span<const uint8_t> packet) override;

  // Called when this controller queues an ArtIpProg for `node`: its reply may then move the
  // record to the address it reports.
  void noteIpProgSent(IPv4 node);
  // Re-keys the record in place; a record already at `newIp` is detached from its unified
  // device and erased first.
  bool changeIp(IPv4 oldIp, IPv4 newIp);
  void checkDevicesForTimeouts(int64_t nowMicros) override;

  void sendTodRequest(IPv4 ip);
  void sendTodControl(IPv4 ip);

  ArtNetRemoteDeviceInfo* getRemoteDevice(const ArtNetDeviceIdentifier& id) override;
  ArtNetRemoteDeviceMap& getRemoteDevices() override { return devices_; }
  void clearRemoteDevices() override;
  ArtNetLocalDeviceInfo* getLocalDevice() override { return &local_; }
  ArtNetRemoteDeviceInfo* findDeviceByIp(IPv4 ip);

  bool findTodEntry(const RdmUid& uid, ArtNetTodEntry& out) const;
  bool hasTodEntry(const RdmUid& uid) const;
  void forEachTodEntry(
      const std::function<bool(const RdmUid&, const ArtNetTodEntry&)>& predicate) const;

  // The scheduler the table's TOD packets leave through, when it is not known at construction
  // (an engine builds its table before its scheduler).
  void setScheduler(ArtNetScheduler* scheduler);
  // The route manager, made by `setTimeInterface`; null before. Use it under `lock()`.
  ArtNetTodManager* todManager() const { return tod_.get(); }

  void setTimeInterface(const OVSystemTimeInterface* clock);
  void setDeviceSeenCallback(DeviceSeen callback);
  void setIpChangedCallback(IpChanged callback);
  void setTodEntryChangedCallback(ArtNetTodManager::RouteChanged callback);
  void setRdmDeviceFoundCallback(ArtNetTodManager::RdmDeviceFound callback);
  void setShutdownFlag(const std::atomic<bool>* flag) { shutdown_ = flag; }
  // The unified model the bridge attaches records to, so that a record is detached before
  // it is erased.
  void setUnifiedDeviceManager(UnifiedDeviceManager* unified);
  void addArtPollReplyListener(PollReplyListener listener);
  void addArtIpProgReplyListener(IpProgReplyListener listener);
  void setLocalDevice(const ArtPollReplyMembers& reply, const ArtNetConnectionInfo& connection);
  // The clock of the limits on the table's log records (tests drive it).
  void setLogClock(const MonotonicNanos& clock);

 private:
  bool shuttingDown() const { return shutdown_ != nullptr && shutdown_->load(); }
  bool isOwnAddress(IPv4 ip, const ConnectionInfo& connection) const;
  void ensureTodManager();
  template <class Send>
  void forEachPortAddress(ArtNetRemoteDeviceInfo& record, const char* packetName, Send&& send);
  void detachAndErase(ArtNetRemoteDeviceMap::iterator it);
  // A new record for `source`, or end() when the table is full (logged) and no node in it
  // has timed out.
  ArtNetRemoteDeviceMap::iterator insertRecord(IPv4 source, int64_t now, const char* what);
  bool evictTimedOutNode(int64_t now);
  void noteHeard(ArtNetRemoteDeviceInfo& record, int64_t now);

  ArtNetScheduler* scheduler_;
  const OVConfig* config_;
  mutable std::recursive_mutex mutex_;
  // The confirmation span with the configuration generation it was read at.
  mutable std::optional<std::pair<uint64_t, int64_t>> confirmSpan_;
  ArtNetRemoteDeviceMap devices_;
  const OVSystemTimeInterface* clock_ = nullptr;
  ArtNetLocalDeviceInfo local_;
  std::unique_ptr<ArtNetTodManager> tod_;
  ArtNetTodManager::RdmDeviceFound rdmDeviceFound_;
  ArtNetTodManager::RouteChanged routeChanged_;
  DeviceSeen deviceSeen_;
  IpChanged ipChanged_;
  std::vector<PollReplyListener> pollReplyListeners_;
  std::vector<IpProgReplyListener> ipProgReplyListeners_;
  const std::atomic<bool>* shutdown_ = nullptr;
  UnifiedDeviceManager* unified_ = nullptr;
  // Outside traffic decides how often these are written.
  LogRateLimiter tableFull_;
  LogRateLimiter evictions_;
  LogRateLimiter discoveries_{LogRateLimiter::kDefaultIntervalNanos, 20};
  LogRateLimiter unknownIpProgReplies_;
  LogRateLimiter unaskedIpProgReplies_;
  MonotonicNanos logClock_;
};
