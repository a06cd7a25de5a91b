#include "PcapCapturingUdpSocket.h"

#include <stdexcept>

#include "OVConfig.h"
#include "OVLogSession.h"
#include "OVLogging.h"
#include "OVNetworkLinkInterface.h"
#include "OVSystemTimeInterface.h"
#include "StringFunctions.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

bool isUsableLinkAddress(uint32_t address) { return address != 0 && address != 0xFFFFFFFFu; }

// A setting in MiB; anything not above 0 is the default.
uint64_t mebibytes(const OVConfig& config, std::string_view key, int32_t defaultMib) {
  const int32_t value = config.getInt(key, defaultMib);
  return uint64_t(value > 0 ? value : defaultMib) * 1024 * 1024;
}

}  // namespace

PcapCapturingUdpSocket::PcapCapturingUdpSocket(std::unique_ptr<OVUdpSocket> inner,
                                               std::string namePrefix)
    : inner_(std::move(inner)), namePrefix_(std::move(namePrefix)), localAddress_(kLoopback) {
  inner_->setReceiveHandler([this](ConnectionInfo& info, std::span<const uint8_t> data) {
    receiveFromInner(info, data);
  });
  captureEnabled_.store(OVConfig::instance().isPacketCaptureEnabled());
}

PcapCapturingUdpSocket::~PcapCapturingUdpSocket() {
  stopDelivery();
  inner_->close();
  inner_->setReceiveHandler({});
  writer_.close();
  inner_.reset();
}

std::filesystem::path PcapCapturingUdpSocket::capturePathFor(const std::string& directory,
                                                             const std::string& namePrefix,
                                                             const std::string& session,
                                                             uint16_t port, bool linkGiven,
                                                             IPv4 localAddress) {
  std::string name = namePrefix;
  if (!session.empty()) name += "-" + session;
  name += "_port" + std::to_string(port);
  if (linkGiven) name += "_link" + StringFunctions::ipv4ToString(localAddress);
  name += ".pcap";
  if (directory.empty()) return std::filesystem::path(name);
  return std::filesystem::path(directory) / name;
}

void PcapCapturingUdpSocket::open(uint16_t port, OVNetworkLinkInterface* link) {
  const uint32_t linkAddress = link ? link->getIp().value() : 0;
  port_.store(port);
  localAddress_.store(isUsableLinkAddress(linkAddress) ? linkAddress : kLoopback);
  linkGiven_ = link != nullptr;
  resumeDelivery();
  inner_->open(port, link);
  startCapture();
}

void PcapCapturingUdpSocket::open(uint16_t port) {
  port_.store(port);
  localAddress_.store(kLoopback);
  linkGiven_ = false;
  resumeDelivery();
  inner_->open(port);
  startCapture();
}

void PcapCapturingUdpSocket::startCapture() {
  if (!captureEnabled_.load()) return;
  initializeCapture();
  if (OVSystemTimeInterface* clock = OVSystemTimeInterface::getInstance()) {
    captureStartUs_.store(clock->nowMicros());
  }
}

void PcapCapturingUdpSocket::initializeCapture() {
  const OVConfig& config = OVConfig::instance();
  captureEnabled_.store(config.isPacketCaptureEnabled());
  const uint16_t port = port_.load();
  if (!captureEnabled_.load() || port == 0) return;

  const std::string session = config.getPacketCaptureSession();
  try {
    // The session name becomes part of a file name.
    OVLogging::validateSessionId(session);
  } catch (const std::invalid_argument&) {
    OVPLOG_WARNING << "Packet capture session name is not a valid file name part: only letters, "
                      "digits, '.', '_' and '-' are allowed";
    OVPLOG_WARNING << "Failed to start packet capture for port " << port;
    return;
  }
  capturePath_ = capturePathFor(config.getPacketCaptureDirectory(), namePrefix_, session, port,
                                linkGiven_, IPv4(localAddress_.load()));
  // A socket opened again for the same port and link goes on in the same file.
  SimplePcapWriter::Limits limits;
  limits.maxFileBytes = mebibytes(config, kMaxFileMibKey, kDefaultMaxFileMib);
  limits.minFreeBytes = mebibytes(config, kMinFreeDiskMibKey, kDefaultMinFreeDiskMib);
  if (writer_.open(capturePath_, SimplePcapWriter::Mode::Append, limits)) {
    OVPLOG_INFO << "Started packet capture for port " << port
                << " to file: " << capturePath_.string();
  } else {
    OVPLOG_WARNING << "Failed to start packet capture for port " << port;
  }
}

void PcapCapturingUdpSocket::close() {
  stopDelivery();
  inner_->close();
  writer_.close();
}

bool PcapCapturingUdpSocket::shouldRecord() const {
  if (!writer_.isOpen() || !OVConfig::instance().isPacketCaptureEnabled()) return false;
  const int64_t start = captureStartUs_.load();
  if (start == 0) return true;
  OVSystemTimeInterface* clock = OVSystemTimeInterface::getInstance();
  return !clock || clock->nowMicros() - start < kCaptureWindowUs;
}

void PcapCapturingUdpSocket::record(uint32_t source, uint16_t sourcePort, uint32_t destination,
                                    uint16_t destinationPort, std::span<const uint8_t> data,
                                    uint8_t ttl) {
  if (!shouldRecord()) return;
  writer_.writePacket(source, destination, sourcePort, destinationPort, data, ttl);
}

void PcapCapturingUdpSocket::receiveFromInner(ConnectionInfo& info, std::span<const uint8_t> data) {
  record(info.sourceIp.value(), info.sourcePort, localAddress_.load(), port_.load(), data,
         kDefaultTtl);
  deliver(info, data, &inner_->deliveryStopped());
}

bool PcapCapturingUdpSocket::sendPacket(IPv4 destination, uint16_t port,
                                        std::span<const uint8_t> data,
                                        OVNetworkLinkInterface* link) {
  record(localAddress_.load(), port_.load(), destination.value(), port, data, kDefaultTtl);
  return inner_->sendPacket(destination, port, data, link);
}

bool PcapCapturingUdpSocket::sendPacketWithMulticastTtl(IPv4 destination, uint16_t port,
                                                        std::span<const uint8_t> data, uint8_t ttl,
                                                        OVNetworkLinkInterface* link) {
  record(localAddress_.load(), port_.load(), destination.value(), port, data, ttl);
  return inner_->sendPacketWithMulticastTtl(destination, port, data, ttl, link);
}

void PcapCapturingUdpSocket::subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) {
  inner_->subscribeMulticast(group, link);
}

void PcapCapturingUdpSocket::unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link) {
  inner_->unsubscribeMulticast(group, link);
}

bool PcapCapturingUdpSocket::isPortShared() { return inner_->isPortShared(); }

bool PcapCapturingUdpSocket::refreshPortShared() { return inner_->refreshPortShared(); }

std::filesystem::path PcapCapturingUdpSocket::capturePath() const { return capturePath_; }
