#include "SimplePcapWriter.h"

#include <array>
#include <chrono>

#include "OVLogging.h"
#include "PcapPacket.h"

namespace {

using namespace pcapformat;

void putLittle16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value);
  out[1] = uint8_t(value >> 8);
}

void putLittle32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

void putBig16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}

void putBig32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (24 - 8 * i));
}

uint64_t steadyMicros() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

SimplePcapWriter::~SimplePcapWriter() { close(); }

uint16_t SimplePcapWriter::ipv4HeaderChecksum(std::span<const uint8_t> header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) sum += uint32_t(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

bool SimplePcapWriter::open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // Opening an open stream would only fail it while still reporting success.
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!file_.is_open()) {
    OVPLOG_WARNING << "Failed to open PCAP file: " << path.string();
    return false;
  }
  std::array<uint8_t, kFileHeaderSize> header{};
  putLittle32(&header[0], kMagicMicroseconds);
  putLittle16(&header[4], kVersionMajor);
  putLittle16(&header[6], kVersionMinor);
  putLittle32(&header[16], kSnapshotLength);
  putLittle32(&header[20], kLinkTypeEthernet);
  file_.write(reinterpret_cast<const char*>(header.data()), header.size());
  file_.flush();
  return true;
}

void SimplePcapWriter::writePacket(uint32_t sourceIp, uint32_t destinationIp, uint16_t sourcePort,
                                   uint16_t destinationPort, std::span<const uint8_t> payload,
                                   uint8_t ttl, uint64_t timestampUs) {
  std::lock_guard lock(mutex_);
  if (!file_.is_open()) return;
  const uint64_t stamp = timestampUs != 0 ? timestampUs : steadyMicros();
  const uint32_t storedLength = uint32_t(payload.size() + kFrameOverhead);

  std::array<uint8_t, kRecordHeaderSize + kFrameOverhead> head{};
  uint8_t* record = head.data();
  putLittle32(record + 0, uint32_t(stamp / kMicrosPerSecond));
  putLittle32(record + 4, uint32_t(stamp % kMicrosPerSecond));
  putLittle32(record + 8, storedLength);
  putLittle32(record + 12, storedLength);

  uint8_t* frame = record + kRecordHeaderSize;
  putBig16(frame + 12, kEtherTypeIpv4);
  uint8_t* ip = frame + kEthernetHeaderSize;
  ip[0] = 0x45;
  putBig16(ip + 2, uint16_t(payload.size() + kIpv4HeaderSize + kUdpHeaderSize));
  ip[8] = ttl;
  ip[9] = kIpProtocolUdp;
  putBig32(ip + 12, sourceIp);
  putBig32(ip + 16, destinationIp);
  putBig16(ip + 10, ipv4HeaderChecksum(std::span<const uint8_t>(ip, kIpv4HeaderSize)));
  uint8_t* udp = ip + kIpv4HeaderSize;
  putBig16(udp + 0, sourcePort);
  putBig16(udp + 2, destinationPort);
  putBig16(udp + 4, uint16_t(payload.size() + kUdpHeaderSize));

  file_.write(reinterpret_cast<const char*>(head.data()), head.size());
  if (!payload.empty()) {
    file_.write(reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
  }
  file_.flush();
}

void SimplePcapWriter::close() {
  std::lock_guard lock(mutex_);
  if (file_.is_open()) file_.close();
}

bool SimplePcapWriter::isOpen() const {
  std::lock_guard lock(mutex_);
  return file_.is_open();
}
