#pragma once

// A socket that plays a recorded pcap file back instead of listening to the network. Each
// open loads the whole file and, on a thread of its own, hands the datagrams addressed to
// its port to the receive handler with the recorded spacing divided by the speed, measured
// from the earliest packet of the file. Delivered are the datagrams to 127.0.0.1, to a
// multicast group, and to the capture's own address when the file name carries one
// ("_link<address>.pcap", as the packet capture names the files of link-bound sockets).
// Sends go nowhere. The link given to `open` is ignored.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OVUdpSocket.h"
#include "PcapPacket.h"
#include "ReplayClock.h"

class PcapReplaySocket : public OVUdpSocket {
 public:
  // `clock` paces the replay; the steady clock when null.
  PcapReplaySocket(std::string filePath, double speed, std::shared_ptr<ReplayClock> clock = {});
  ~PcapReplaySocket() override;

  using OVUdpSocket::open;
  void open(uint16_t port) override;
  void close() override;
  bool sendPacket(IPv4 destination, uint16_t port, std::span<const uint8_t> data,
                  OVNetworkLinkInterface* link = nullptr) override;
  void subscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;
  void unsubscribeMulticast(IPv4 group, OVNetworkLinkInterface* link = nullptr) override;

  // The address a capture file name gives its socket ("..._link10.0.0.1.pcap"); 0 for none.
  static uint32_t captureLocalAddressOf(const std::filesystem::path& path);

 private:
  bool loadPcapFile();
  void replayLoop(std::stop_token stop);
  void explainUnreplayablePackets() const;
  bool isForThisSocket(const PcapPacket& packet) const;
  void joinFinishedThread();

  const std::string filePath_;
  const double speed_;
  const std::shared_ptr<ReplayClock> clock_;
  const uint32_t captureLocalAddress_;
  uint16_t port_ = 0;
  // Held while a new replay thread is stored, so its first delivery sees the stored thread.
  std::mutex threadStartMutex_;
  std::jthread replayThread_;
  std::atomic<bool> running_{false};
  std::vector<PcapPacket> packets_;
  int64_t replayStartUs_ = 0;
  int64_t firstTimestampUs_ = 0;
};
