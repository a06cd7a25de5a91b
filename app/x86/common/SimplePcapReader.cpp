#include "SimplePcapReader.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "OVLogging.h"

namespace {

using namespace pcapformat;

uint16_t little16(const uint8_t* in) { return uint16_t(in[0] | in[1] << 8); }

uint32_t little32(const uint8_t* in) {
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

uint16_t big16(const uint8_t* in) { return uint16_t(in[0] << 8 | in[1]); }

uint32_t big32(const uint8_t* in) {
  return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
}

constexpr size_t kIpv4ProtocolOffset = kEthernetHeaderSize + 9;
constexpr size_t kIpv4SourceOffset = kEthernetHeaderSize + 12;
constexpr size_t kIpv4DestinationOffset = kEthernetHeaderSize + 16;

}  // namespace

bool SimplePcapReader::open(const std::filesystem::path& path) {
  close();
  file_.clear();
  file_.open(path, std::ios::binary | std::ios::in);
  if (!file_.is_open()) {
    OVPLOG_ERROR << "Failed to open PCAP file: " << path.string();
    return false;
  }
  file_.seekg(0, std::ios::end);
  const std::streamoff size = file_.tellg();
  file_.seekg(0, std::ios::beg);
  fileSize_ = size > 0 ? uint64_t(size) : 0;
  if (!file_ || !readFileHeader()) {
    OVPLOG_ERROR << "Failed to read PCAP file header";
    close();
    return false;
  }
  OVPLOG_INFO << "Successfully opened PCAP file: " << path.string();
  return true;
}

bool SimplePcapReader::readFileHeader() {
  std::array<uint8_t, kFileHeaderSize> header{};
  file_.read(reinterpret_cast<char*>(header.data()), header.size());
  if (size_t(file_.gcount()) < header.size()) {
    OVPLOG_ERROR << "Failed to read PCAP file header";
    return false;
  }
  const uint32_t magic = little32(&header[0]);
  if (magic == kMagicSwapped) {
    OVPLOG_WARNING << "PCAP file uses different endianness - byte swapping not implemented";
    return false;
  }
  if (magic != kMagicMicroseconds) {
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%x", magic);
    OVPLOG_ERROR << "Invalid PCAP magic number: 0x" << hex;
    return false;
  }
  recordLimit_ = std::max<uint64_t>(little32(&header[16]), kMinimumRecordLimit);
  OVPLOG_INFO << "PCAP header: version " << little16(&header[4]) << "." << little16(&header[6])
              << ", network type " << little32(&header[20]);
  return true;
}

std::vector<PcapPacket> SimplePcapReader::readAllPackets() {
  std::vector<PcapPacket> packets;
  if (!file_.is_open()) {
    OVPLOG_ERROR << "PCAP file not open";
    return packets;
  }
  while (auto packet = parsePacket()) packets.push_back(std::move(*packet));
  OVPLOG_INFO << "Read " << packets.size() << " UDP packets from PCAP file";
  return packets;
}

std::optional<PcapPacket> SimplePcapReader::parsePacket() {
  std::array<uint8_t, kRecordHeaderSize> header{};
  file_.read(reinterpret_cast<char*>(header.data()), header.size());
  if (size_t(file_.gcount()) < header.size()) return std::nullopt;

  PcapPacket packet;
  packet.timestampUs =
      int64_t(little32(&header[0])) * int64_t(kMicrosPerSecond) + int64_t(little32(&header[4]));
  const uint64_t storedLength = little32(&header[8]);
  // A damaged length must not make us allocate more than the file can hold.
  const std::streamoff position = file_.tellg();
  const uint64_t remaining =
      position >= 0 && uint64_t(position) <= fileSize_ ? fileSize_ - uint64_t(position) : 0;
  if (storedLength > recordLimit_ || storedLength > remaining) {
    OVPLOG_ERROR << "Failed to read packet data";
    return std::nullopt;
  }
  std::vector<uint8_t> frame(storedLength);
  file_.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()));
  if (uint64_t(file_.gcount()) < storedLength) {
    OVPLOG_ERROR << "Failed to read packet data";
    return std::nullopt;
  }

  if (frame.size() < kEthernetHeaderSize || big16(&frame[12]) != kEtherTypeIpv4) {
    return std::nullopt;
  }
  if (frame.size() < kEthernetHeaderSize + kIpv4HeaderSize ||
      frame[kIpv4ProtocolOffset] != kIpProtocolUdp) {
    return std::nullopt;
  }
  packet.sourceIp = big32(&frame[kIpv4SourceOffset]);
  packet.destinationIp = big32(&frame[kIpv4DestinationOffset]);
  const size_t ipHeaderLength = size_t(frame[kEthernetHeaderSize] & 0x0F) * 4;
  const size_t udpOffset = kEthernetHeaderSize + ipHeaderLength;
  if (frame.size() < udpOffset + kUdpHeaderSize) return std::nullopt;
  packet.sourcePort = big16(&frame[udpOffset]);
  packet.destinationPort = big16(&frame[udpOffset + 2]);
  packet.payload.assign(frame.begin() + std::ptrdiff_t(udpOffset + kUdpHeaderSize), frame.end());
  return packet;
}

void SimplePcapReader::close() {
  if (file_.is_open()) file_.close();
  fileSize_ = 0;
  recordLimit_ = kMinimumRecordLimit;
}
