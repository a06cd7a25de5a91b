#pragma once

// The LLRP engine of one owner: the UDP socket of port 5569 and its multicast memberships,
// the target table, the three handlers with their dispatcher, and the scheduler they send
// through. The tick sends a probe request on every usable link at the probe interval and
// expires silent targets; sendRdmCommand sends one RDM command to a target by its CID.
//
// Everything is per instance: the receive function installed on the socket is this
// manager's own, and so is the transaction counter of its CID.
//
// Threads and locks: tick, setMode and clearDevices run on the controller's tick thread;
// tick, clearDevices and sendRdmCommand take the port's intake lock first (no receive
// handler runs meanwhile), then the target table's lock; setMode forgets the socket under
// the intake lock and closes it after releasing it (the socket manager's mutex comes first).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "IStatisticsReporter.h"
#include "IUnifiedDeviceProtocolManager.h"
#include "LlrpDeviceManager.h"
#include "LlrpDispatcher.h"
#include "LlrpScheduler.h"
#include "OVConfig.h"
#include "OVSystemTimeInterface.h"
#include "ProbeReplyLayer.h"
#include "ProbeRequestLayer.h"
#include "RdmCommandLayer.h"

class OVSocketManager;
class OVUdpSocket;

namespace OV::LLRP {

class LlrpManager : public IUnifiedDeviceProtocolManager {
 public:
  using ProbeRequestObserver = std::function<void(const ConnectionInfo&, uint32_t)>;
  using ProbeSentObserver = std::function<void(uint32_t)>;

  static constexpr int64_t kDefaultTargetTimeoutMs = 20000;
  static constexpr int32_t kDefaultProbeIntervalMs = 15000;

  // `config` is read at init (responder enabled) and by the RDM command handler for every
  // request; `links` null: the process's link manager.
  LlrpManager(OVSocketManager& sockets, OVSystemTimeInterface& clock,
              const OVConfig& config = OVConfig::instance(),
              OVNetworkLinkManagerInterface* links = nullptr);
  ~LlrpManager() override;
  LlrpManager(const LlrpManager&) = delete;
  LlrpManager& operator=(const LlrpManager&) = delete;

  // Reads `protocols.llrp.timeout_ms`, `.enabled`, `.proberequest.enabled` and
  // `.proberequest.interval_ms`, as the controller does before init.
  void configure(const OVConfig& config);

  // Opens the socket and the multicast memberships (nothing when not enabled).
  void init();
  // One step of the controller tick.
  void tick();
  // Sends one RDM command (the RDM message without its start code) to the request group.
  // True when a datagram left: false when disabled, without socket, for empty or more than
  // 256 data bytes, or when no link took it.
  bool sendRdmCommand(const AcnCid& targetCid, uint32_t transactionNumber,
                      std::span<const uint8_t> rdmData);
  // The receive function installed on the socket.
  void onDatagram(const ConnectionInfo& source, std::span<const uint8_t> bytes);

  void setStatisticsReporter(IStatisticsReporter* reporter);
  void setProbeRequestObserver(ProbeRequestObserver observer);
  void setProbeSentObserver(ProbeSentObserver observer);

  void setEnabled(bool enabled) { enabled_.store(enabled); }
  void setProbeRequestsEnabled(bool enabled) { probeRequestsEnabled_.store(enabled); }
  void setProbeIntervalMs(int32_t intervalMs) { probeIntervalMs_.store(intervalMs); }
  void setTargetTimeoutMs(int64_t timeoutMs) { targetTimeoutMs_.store(timeoutMs); }
  void setProbeRange(const RdmUid& lower, const RdmUid& upper);
  bool responderEnabled() const { return responderEnabled_.load(); }

  // IProtocolManager
  int protocolIndex() const override { return IProtocolManager::LlrpIndex; }
  std::string name() const override { return "LLRP"; }
  void removeTimeoutedDevices(int64_t now) override;
  void setMode(ProtocolMode mode) override;
  ProtocolMode getMode() const override { return mode_.load(); }
  void clearDevices() override;
  std::vector<DeviceLink> getDeviceLinks() const override { return {}; }

  LlrpDeviceManager& targetTable() { return table_; }
  ProbeRequestHandler& probeRequestHandler() { return probeRequest_; }
  ProbeReplyHandler& probeReplyHandler() { return probeReply_; }
  RdmCommandHandler& rdmCommandHandler() { return rdmCommand_; }
  LlrpDispatcher<3>& dispatcher() { return dispatcher_; }
  LlrpScheduler& scheduler() { return scheduler_; }
  OVUdpSocket* socket() const { return socket_.load(); }
  // The link addresses whose memberships were last set.
  std::vector<IPv4> subscribedAddresses();
  // The LLRP transaction number of the next message this manager sends: one counter for the
  // manager's CID, shared by probe requests, polls and commands.
  uint32_t nextTransactionNumber() { return transactionCounter_.fetch_add(1); }

 private:
  void joinGroups(OVUdpSocket& socket, const std::vector<OVNetworkLinkInterface*>& links);
  void sendProbeCycle(OVNetworkLinkManagerInterface& links, int64_t now);

  OVSocketManager& sockets_;
  OVSystemTimeInterface& clock_;
  const OVConfig& config_;

  LlrpDeviceManager table_;
  ProbeRequestHandler probeRequest_;
  ProbeReplyHandler probeReply_;
  RdmCommandHandler rdmCommand_;
  LlrpDispatcher<3> dispatcher_;
  LlrpScheduler scheduler_;

  std::atomic<OVUdpSocket*> socket_{nullptr};
  RdmUid lowerUid_{0x0000, 0x00000000};
  RdmUid upperUid_{0xFFFF, 0xFFFFFFFF};
  int64_t lastProbeTime_ = 0;  // tick thread only
  std::mutex subscribedMutex_;
  std::vector<IPv4> subscribed_;
  bool filterToggle_ = false;  // tick thread only
  std::atomic<bool> responderEnabled_{false};
  std::atomic<IStatisticsReporter*> reporter_{nullptr};
  std::atomic<int64_t> targetTimeoutMs_{kDefaultTargetTimeoutMs};
  std::atomic<bool> enabled_{true};
  std::atomic<bool> probeRequestsEnabled_{true};
  std::atomic<int32_t> probeIntervalMs_{kDefaultProbeIntervalMs};
  std::mutex observerMutex_;  // guards the two functions, not their calls
  ProbeRequestObserver probeRequestObserver_;
  ProbeSentObserver probeSentObserver_;
  std::atomic<ProtocolMode> mode_{ProtocolMode::Active};
  std::atomic<uint32_t> transactionCounter_{0};
};

}  // namespace OV::LLRP
