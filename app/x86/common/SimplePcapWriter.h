#pragma once

// Writes UDP datagrams into a classic pcap file as Ethernet/IPv4/UDP frames whose headers it
// builds itself (all-zero MACs, IPv4 header checksum computed, UDP checksum 0). Every record
// is flushed at once, so the file is complete up to its last record even if the program ends
// abruptly. Safe to use from several threads: each record is written whole.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>

class SimplePcapWriter {
 public:
  SimplePcapWriter() = default;
  ~SimplePcapWriter();
  SimplePcapWriter(const SimplePcapWriter&) = delete;
  SimplePcapWriter& operator=(const SimplePcapWriter&) = delete;

  // Creates or truncates the file and writes the file header. A writer that is already open
  // closes its file first.
  bool open(const std::filesystem::path& path);
  // Appends one record; nothing while no file is open. Addresses and ports in host order;
  // `timestampUs` 0 takes the steady clock now.
  void writePacket(uint32_t sourceIp, uint32_t destinationIp, uint16_t sourcePort,
                   uint16_t destinationPort, std::span<const uint8_t> payload, uint8_t ttl,
                   uint64_t timestampUs = 0);
  void close();
  bool isOpen() const;

  // The RFC 791 checksum of an IPv4 header (its checksum field taken as it stands).
  static uint16_t ipv4HeaderChecksum(std::span<const uint8_t> header);

 private:
  mutable std::mutex mutex_;
  std::ofstream file_;
};
