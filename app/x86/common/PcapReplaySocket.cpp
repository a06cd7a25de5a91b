#include "PcapReplaySocket.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "OVLogging.h"
#include "SimplePcapReader.h"
#include "StringFunctions.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int64_t kMicrosPerSecond = 1'000'000;

bool isMulticast(uint32_t address) { return (address >> 28) == 0xE; }

}  // namespace

PcapReplaySocket::PcapReplaySocket(std::string filePath, double speed,
                                   std::shared_ptr<ReplayClock> clock)
    : filePath_(std::move(filePath)),
      speed_(speed),
      clock_(clock ? std::move(clock) : ReplayClock::steady()),
      captureLocalAddress_(captureLocalAddressOf(filePath_)) {
  OVPLOG_INFO << "Created PcapReplaySocket for file: " << filePath_ << " at " << speed_
              << "x speed";
}

PcapReplaySocket::~PcapReplaySocket() {
  close();
  joinFinishedThread();
}

uint32_t PcapReplaySocket::captureLocalAddressOf(const std::filesystem::path& path) {
  const std::string stem = path.stem().string();
  const size_t marker = stem.rfind("_link");
  if (marker == std::string::npos || path.extension() != ".pcap") return 0;
  auto address = StringFunctions::tryParseIpv4(std::string_view(stem).substr(marker + 5));
  return address ? address->value() : 0;
}

void PcapReplaySocket::open(uint16_t port) {
  if (running_.load()) {
    OVPLOG_WARNING << "PcapReplaySocket already running on port " << port_;
    return;
  }
  if (replayThread_.joinable() && replayThread_.get_id() == std::this_thread::get_id()) {
    // Closed from its own handler, which still runs on the thread a new open would replace.
    throw std::system_error(EDEADLK, std::system_category(), "PcapReplaySocket::open");
  }
  joinFinishedThread();
  port_ = port;
  if (!loadPcapFile()) {
    OVPLOG_ERROR << "Failed to load PCAP file: " << filePath_;
    return;
  }
  explainUnreplayablePackets();
  resumeDelivery();
  running_.store(true);
  {
    std::lock_guard lock(threadStartMutex_);
    replayThread_ = std::jthread([this](std::stop_token stop) { replayLoop(stop); });
  }
  OVPLOG_INFO << "PcapReplaySocket opened on port " << port << " with " << packets_.size()
              << " total packets";
}

bool PcapReplaySocket::loadPcapFile() {
  SimplePcapReader reader;
  if (!reader.open(filePath_)) return false;
  packets_ = reader.readAllPackets();
  reader.close();
  if (packets_.empty()) {
    OVPLOG_ERROR << "No UDP packets found in PCAP file";
    return false;
  }
  std::stable_sort(packets_.begin(), packets_.end(),
                   [](const auto& a, const auto& b) { return a.timestampUs < b.timestampUs; });
  firstTimestampUs_ = packets_.front().timestampUs;
  OVPLOG_INFO << "Loaded " << packets_.size() << " packets from PCAP file";
  OVPLOG_INFO << "Replay time span: "
              << (packets_.back().timestampUs - firstTimestampUs_) / kMicrosPerSecond << " seconds";
  return true;
}

bool PcapReplaySocket::isForThisSocket(const PcapPacket& packet) const {
  if (packet.destinationPort != port_) return false;
  const uint32_t destination = packet.destinationIp;
  return destination == kLoopback || isMulticast(destination) ||
         (captureLocalAddress_ != 0 && destination == captureLocalAddress_);
}

// Datagrams a link-bound socket received carry the link's address, which only the file name
// tells: without it they are skipped, and a renamed file would replay nothing unexplained.
// The capture's own address is the one the most distinct senders wrote to.
void PcapReplaySocket::explainUnreplayablePackets() const {
  if (captureLocalAddress_ != 0) return;
  std::map<uint32_t, std::set<uint32_t>> sendersTo;
  size_t skipped = 0;
  for (const PcapPacket& packet : packets_) {
    if (packet.destinationPort != port_ || isForThisSocket(packet)) continue;
    ++skipped;
    sendersTo[packet.destinationIp].insert(packet.sourceIp);
  }
  if (skipped == 0) return;
  auto likely = std::max_element(
      sendersTo.begin(), sendersTo.end(),
      [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  OVPLOG_WARNING << "PcapReplaySocket: " << skipped << " packets to port " << port_
                 << " are not replayed: they are addressed to a network link's address, and "
                 << filePath_ << " has no \"_link<address>\" part in its name to say which one "
                 << "is the capture's own. Give the file the name the capture gave it, ending in "
                 << "\"_port" << port_ << "_link<address>.pcap\" (here most likely \"_link"
                 << StringFunctions::ipv4ToString(IPv4(likely->first)) << ".pcap\")";
}

void PcapReplaySocket::replayLoop(std::stop_token stop) {
  { std::lock_guard lock(threadStartMutex_); }
  replayStartUs_ = clock_->nowMicros();
  OVPLOG_INFO << "Starting packet replay on port " << port_;
  size_t count = 0;
  for (const PcapPacket& packet : packets_) {
    if (!running_.load()) break;
    if (!isForThisSocket(packet)) continue;
    const int64_t offset = int64_t(double(packet.timestampUs - firstTimestampUs_) / speed_);
    const int64_t dueUs = replayStartUs_ + offset;
    if (clock_->nowMicros() < dueUs) clock_->waitUntil(dueUs, stop);
    if (!running_.load()) break;
    ConnectionInfo info;
    info.sourceIp = IPv4(packet.sourceIp);
    info.sourcePort = packet.sourcePort;
    deliver(info, packet.payload);
    ++count;
  }
  OVPLOG_INFO << "Packet replay finished. Processed " << count << " packets for port " << port_;
}

void PcapReplaySocket::close() {
  stopDelivery();
  if (!running_.exchange(false)) return;
  replayThread_.request_stop();
  if (replayThread_.get_id() == std::this_thread::get_id()) {
    // Called from our own handler: the loop ends once the handler returns.
    OVPLOG_INFO << "PcapReplaySocket closed";
    return;
  }
  joinFinishedThread();
  OVPLOG_INFO << "PcapReplaySocket closed";
}

void PcapReplaySocket::joinFinishedThread() {
  if (replayThread_.joinable() && replayThread_.get_id() != std::this_thread::get_id()) {
    replayThread_.join();
  }
}

bool PcapReplaySocket::sendPacket(IPv4, uint16_t, std::span<const uint8_t>,
                                  OVNetworkLinkInterface*) {
  return true;
}

void PcapReplaySocket::subscribeMulticast(IPv4 group, OVNetworkLinkInterface*) {
  OVPLOG_INFO << "PcapReplaySocket: multicast subscription for "
              << StringFunctions::ipv4ToString(group)
              << " (replay mode - processing all multicast packets)";
}

void PcapReplaySocket::unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface*) {
  OVPLOG_INFO << "PcapReplaySocket: multicast unsubscription for "
              << StringFunctions::ipv4ToString(group)
              << " (replay mode - continuing to process multicast packets)";
}
