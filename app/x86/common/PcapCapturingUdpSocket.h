#pragma once

// A socket that records every datagram its inner socket receives or sends into a pcap file,
// one file per port and link: "<directory>/<prefix>[-<session>]_port<port>[_link<address>].pcap";
// an open of the same port and link again appends to it.
// Everything is forwarded to the inner socket. Whether anything is recorded follows the
// configuration's packet-capture switch, read at construction, at every capture start and
// at every datagram; a capture records for at most 900 s of the process clock after the open
// that started it, and ends early when the writer stops (a failed write, the file's size bound,
// the disk's free-space floor), while the datagrams go on to the handler.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "OVUdpSocket.h"
#include "SimplePcapWriter.h"

class PcapCapturingUdpSocket : public OVUdpSocket {
 public:
  static constexpr int64_t kCaptureWindowUs = 900'000'000;
  static constexpr uint8_t kDefaultTtl = 64;
  // A capture file ends when it would pass this size, or when its disk has less free.
  static constexpr const char* kMaxFileMibKey = "server.packet_capture.max_file_mib";
  static constexpr int32_t kDefaultMaxFileMib = 256;
  static constexpr const char* kMinFreeDiskMibKey = "server.packet_capture.min_free_disk_mib";
  static constexpr int32_t kDefaultMinFreeDiskMib = 1024;

  PcapCapturingUdpSocket(std::unique_ptr<OVUdpSocket> inner, std::string namePrefix);
  ~PcapCapturingUdpSocket() override;

  void open(uint16_t port, OVNetworkLinkInterface* link) override;
  void open(uint16_t port) override;
  void close() override;
  bool sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                  OVNetworkLinkInterface* link = nullptr) override;
  bool sendPacketWithMulticastTtl(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                                  uint8_t ttl, OVNetworkLinkInterface* link = nullptr) override;
  void subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  void unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  bool isPortShared() override;
  bool refreshPortShared() override;

  // The file of the current or last capture; empty before the first one.
  std::filesystem::path capturePath() const;
  OVUdpSocket& inner() { return *inner_; }
  SimplePcapWriter& writer() { return writer_; }

  // The capture file's name for a port, optionally a link address, a prefix and a session.
  static std::filesystem::path capturePathFor(const std::string& directory,
                                              const std::string& namePrefix,
                                              const std::string& session, uint16_t port,
                                              bool linkGiven, IPv4 localAddress);

 private:
  void startCapture();
  void initializeCapture();
  void receiveFromInner(ConnectionInfo& info, std::span<const uint8_t> data);
  bool shouldRecord() const;
  void record(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
              std::span<const uint8_t> data, uint8_t ttl);

  std::unique_ptr<OVUdpSocket> inner_;
  SimplePcapWriter writer_;
  const std::string namePrefix_;
  std::filesystem::path capturePath_;
  // Read on the inner socket's receive thread while the socket layer opens and closes.
  std::atomic<uint16_t> port_{0};
  std::atomic<bool> captureEnabled_{false};
  bool linkGiven_ = false;
  std::atomic<uint32_t> localAddress_;
  std::atomic<int64_t> captureStartUs_{0};
};
