#pragma once

// One UDP datagram of a pcap file as the reader returns it. Addresses and ports are in host
// order; the time stamp is in microseconds on the clock of the capture that wrote the file.

#include <cstdint>
#include <vector>

struct PcapPacket {
  int64_t timestampUs = 0;
  uint32_t sourceIp = 0;
  uint32_t destinationIp = 0;
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  std::vector<uint8_t> payload;
};

namespace pcapformat {

// Classic libpcap savefile, version 2.4, microsecond time stamps, Ethernet frames.
constexpr uint32_t kMagicMicroseconds = 0xA1B2C3D4;
constexpr uint32_t kMagicSwapped = 0xD4C3B2A1;
constexpr uint16_t kVersionMajor = 2;
constexpr uint16_t kVersionMinor = 4;
constexpr uint32_t kSnapshotLength = 65535;
constexpr uint32_t kLinkTypeEthernet = 1;
constexpr size_t kFileHeaderSize = 24;
constexpr size_t kRecordHeaderSize = 16;

constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kIpv4HeaderSize = 20;
constexpr size_t kUdpHeaderSize = 8;
// Ethernet, IPv4 and UDP headers in front of every stored payload.
constexpr size_t kFrameOverhead = kEthernetHeaderSize + kIpv4HeaderSize + kUdpHeaderSize;
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint8_t kIpProtocolUdp = 17;
constexpr uint64_t kMicrosPerSecond = 1'000'000;

}  // namespace pcapformat
