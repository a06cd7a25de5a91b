#pragma once

// Reads the UDP datagrams back out of a classic pcap file (microsecond time stamps, the
// writer's byte order, Ethernet/IPv4/UDP frames). Reading stops at the first record that is
// short, oversized or not a UDP datagram over IPv4 over Ethernet; the packets before it are
// kept. Nothing throws on bad file content and nothing is allocated beyond what the file
// holds. One thread only.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "PcapPacket.h"

class SimplePcapReader {
 public:
  // Records larger than the file's snapshot length are refused, but never below this: the
  // writer stores whole datagrams of up to 65535 bytes under a snapshot length of 65535.
  static constexpr uint64_t kMinimumRecordLimit = 65535 + pcapformat::kFrameOverhead;

  bool open(const std::filesystem::path& path);
  // Every readable record, in file order.
  std::vector<PcapPacket> readAllPackets();
  void close();

 private:
  bool readFileHeader();
  // The next packet; nothing when the reading ends here.
  std::optional<PcapPacket> parsePacket();

  std::ifstream file_;
  uint64_t fileSize_ = 0;
  uint64_t recordLimit_ = kMinimumRecordLimit;
};
