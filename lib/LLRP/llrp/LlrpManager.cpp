#include "LlrpManager.h"

#include <algorithm>

#include "OVLogging.h"
#include "OVNetworkLinkManagerInterface.h"
#include "OVSocketManager.h"

namespace OV::LLRP {

namespace {

constexpr const char* kProbeEvent = "protocol.llrp.probe";

std::vector<IPv4> addressesOf(const std::vector<OVNetworkLinkInterface*>& links) {
  std::vector<IPv4> addresses;
  addresses.reserve(links.size());
  for (OVNetworkLinkInterface* link : links) addresses.push_back(link->getIp());
  return addresses;
}

}  // namespace

LlrpManager::LlrpManager(OVSocketManager& sockets, OVSystemTimeInterface& clock,
                         const OVConfig& config, OVNetworkLinkManagerInterface* links)
    : sockets_(sockets),
      clock_(clock),
      config_(config),
      table_([&clock] { return clock.nowMicros(); }),
      probeRequest_(table_),
      probeReply_(table_, clock),
      rdmCommand_(table_, [this] { return config_.getLlrpResponderEnabled(); }),
      dispatcher_({&probeRequest_, &probeReply_, &rdmCommand_}),
      scheduler_(links) {}

LlrpManager::~LlrpManager() {
  probeRequest_.setRequestObserver({});
  // The socket belongs to the socket manager; take our receive function back from it.
  OVUdpSocket* socket = socket_.load();
  if (socket != nullptr && sockets_.findSocket(LLRP_PORT) == socket) {
    socket->setReceiveHandler({});
  }
}

void LlrpManager::configure(const OVConfig& config) {
  setTargetTimeoutMs(config.getLlrpTimeoutMs());
  setEnabled(config.getLlrpEnabled());
  setProbeRequestsEnabled(config.getLlrpProberequestEnabled());
  setProbeIntervalMs(config.getLlrpProberequestIntervalMs());
}

void LlrpManager::setProbeRange(const RdmUid& lower, const RdmUid& upper) {
  lowerUid_ = lower;
  upperUid_ = upper;
}

void LlrpManager::setStatisticsReporter(IStatisticsReporter* reporter) {
  reporter_.store(reporter);
  probeReply_.setStatisticsReporter(reporter);
  rdmCommand_.setStatisticsReporter(reporter);
}

void LlrpManager::setProbeRequestObserver(ProbeRequestObserver observer) {
  std::lock_guard lock(observerMutex_);
  probeRequestObserver_ = std::move(observer);
}

void LlrpManager::setProbeSentObserver(ProbeSentObserver observer) {
  std::lock_guard lock(observerMutex_);
  probeSentObserver_ = std::move(observer);
}

std::vector<IPv4> LlrpManager::subscribedAddresses() {
  std::lock_guard lock(subscribedMutex_);
  return subscribed_;
}

void LlrpManager::joinGroups(OVUdpSocket& socket,
                             const std::vector<OVNetworkLinkInterface*>& links) {
  const bool responder = responderEnabled_.load();
  for (OVNetworkLinkInterface* link : links) {
    socket.subscribeMulticast(LLRP_RESPONSE_GROUP, link);
    if (responder) socket.subscribeMulticast(LLRP_REQUEST_GROUP, link);
  }
}

void LlrpManager::init() {
  table_.setTimeoutMs(targetTimeoutMs_.load());
  responderEnabled_.store(config_.getLlrpResponderEnabled());
  if (!enabled_.load()) {
    OVLOG(2).event(kProbeEvent).message("LLRP is disabled");
    return;
  }
  OVLOG(2).event(kProbeEvent).message("LLRP is enabled");

  probeRequest_.setRequestObserver([this](const ConnectionInfo& source, uint32_t transaction) {
    ProbeRequestObserver observer;
    {
      std::lock_guard lock(observerMutex_);
      observer = probeRequestObserver_;
    }
    if (observer) observer(source, transaction);
  });

  OVUdpSocket* socket = sockets_.openUdpSocket(LLRP_PORT);
  socket_.store(socket);
  scheduler_.setSocket(socket);
  if (socket == nullptr) return;
  socket->setReceiveHandler([this](ConnectionInfo& source, std::span<const uint8_t> bytes) {
    onDatagram(source, bytes);
  });

  OVNetworkLinkManagerInterface* links = scheduler_.linkManager();
  if (links == nullptr) {
    OVLOG(3).event(kProbeEvent).message("LLRP: init called while network link manager is nullptr");
    std::lock_guard lock(subscribedMutex_);
    subscribed_.clear();
    return;
  }
  const std::vector<OVNetworkLinkInterface*> usable = usableLlrpLinks(*links);
  joinGroups(*socket, usable);
  std::lock_guard lock(subscribedMutex_);
  subscribed_ = addressesOf(usable);
}

void LlrpManager::onDatagram(const ConnectionInfo& source, std::span<const uint8_t> bytes) {
  if (mode_.load() == ProtocolMode::Disabled) return;
  // Probe requests are answered only by a responder.
  if (!responderEnabled_.load() && bytes.size() >= LLRP_HEADER_LENGTH &&
      readLlrpUint32(bytes, OFFSET_LLRP_VECTOR) == VECTOR_LLRP_PROBE_REQUEST) {
    return;
  }
  const size_t length = std::min<size_t>(bytes.size(), UINT16_MAX);
  dispatcher_.handleBuffer(bytes.data(), uint16_t(length), source, scheduler_);
}

void LlrpManager::tick() {
  sockets_.refreshBindings();
  if (mode_.load() == ProtocolMode::Disabled) return;
  OVNetworkLinkManagerInterface* links = scheduler_.linkManager();
  if (links == nullptr) {
    OVLOG(3).event(kProbeEvent).message("LLRP: tick called while network link manager is nullptr");
    return;
  }
  std::lock_guard intake(*sockets_.intakeLock(LLRP_PORT));
  table_.setTimeoutMs(targetTimeoutMs_.load());
  const int64_t now = clock_.nowMicros();
  const ProtocolMode mode = mode_.load();
  if (mode == ProtocolMode::Active && enabled_.load() && probeRequestsEnabled_.load() &&
      now - lastProbeTime_ > int64_t(probeIntervalMs_.load()) * 1000) {
    sendProbeCycle(*links, now);
  }
  if (mode != ProtocolMode::Passive) table_.checkDevicesForTimeouts(now);
  // Targets whose discovery notice waited for the notice rate.
  table_.releasePendingNotices();
}

void LlrpManager::sendProbeCycle(OVNetworkLinkManagerInterface& links, int64_t now) {
  lastProbeTime_ = now;
  const uint32_t transaction = nextTransactionNumber();
  const uint16_t filter = filterToggle_ ? 0 : LLRP_FILTER_CLIENT_CONN_INACTIVE;
  filterToggle_ = !filterToggle_;

  std::array<uint8_t, PROBE_REQUEST_LENGTH> request{};
  const LlrpHeaderFields header{table_.copyLocalDevice().cid, LLRP_BROADCAST_CID, transaction};
  writeProbeRequest(request, header, ProbeRequestFields{lowerUid_, upperUid_, filter, {}});

  ProbeSentObserver observer;
  {
    std::lock_guard lock(observerMutex_);
    observer = probeSentObserver_;
  }
  if (observer) observer(transaction);

  OVUdpSocket* socket = socket_.load();
  const std::vector<OVNetworkLinkInterface*> usable = usableLlrpLinks(links);
  const std::vector<IPv4> addresses = addressesOf(usable);
  bool linksChanged = false;
  {
    std::lock_guard lock(subscribedMutex_);
    linksChanged = addresses != subscribed_;
    if (linksChanged && socket != nullptr) subscribed_ = addresses;
  }
  if (socket == nullptr) return;
  if (linksChanged) joinGroups(*socket, usable);
  for (OVNetworkLinkInterface* link : usable) {
    socket->sendPacket(LLRP_REQUEST_GROUP, LLRP_PORT, request, link);
  }
  if (IStatisticsReporter* reporter = reporter_.load()) reporter->recordPollSent("LLRP");
}

bool LlrpManager::sendRdmCommand(const AcnCid& targetCid, uint32_t transactionNumber,
                                 std::span<const uint8_t> rdmData) {
  if (mode_.load() == ProtocolMode::Disabled) return false;
  if (rdmData.empty() || rdmData.size() > LLRP_MAX_RDM_DATA) return false;
  std::array<uint8_t, LLRP_MAX_RDM_COMMAND_LENGTH> buffer{};
  const LlrpHeaderFields header{table_.copyLocalDevice().cid, targetCid, transactionNumber};
  const std::span<uint8_t> message = writeRdmCommand(buffer, header, rdmData);
  // The intake lock keeps setMode from closing the socket under the send.
  std::lock_guard intake(*sockets_.intakeLock(LLRP_PORT));
  if (mode_.load() == ProtocolMode::Disabled || socket_.load() == nullptr) return false;
  if (!scheduler_.sendToRequestGroup(message)) return false;
  if (IStatisticsReporter* reporter = reporter_.load()) {
    reporter->recordPacketSent("LLRP", "RdmCmd");
  }
  return true;
}

void LlrpManager::removeTimeoutedDevices(int64_t now) {
  if (mode_.load() == ProtocolMode::Passive) return;
  table_.checkDevicesForTimeouts(now);
}

void LlrpManager::setMode(ProtocolMode mode) {
  if (mode_.load() == mode) return;
  mode_.store(mode);
  if (mode == ProtocolMode::Disabled) {
    {
      // No send is under way once we hold the intake lock, and none starts afterwards.
      std::lock_guard intake(*sockets_.intakeLock(LLRP_PORT));
      scheduler_.setSocket(nullptr);
      socket_.store(nullptr);
    }
    // Outside the intake lock: the socket manager takes its own mutex, then that lock.
    sockets_.closeUdpSocket(LLRP_PORT);
    std::lock_guard lock(subscribedMutex_);
    subscribed_.clear();
    return;
  }
  if (sockets_.findSocket(LLRP_PORT) == nullptr) init();
}

void LlrpManager::clearDevices() {
  std::lock_guard intake(*sockets_.intakeLock(LLRP_PORT));
  table_.clearRemoteDevices();
}

}  // namespace OV::LLRP
