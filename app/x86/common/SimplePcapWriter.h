#pragma once

// Writes UDP datagrams into a classic pcap file as Ethernet/IPv4/UDP frames whose headers it
// builds itself (all-zero MACs, IPv4 header checksum computed, UDP checksum 0), stamped with
// the wall clock (UTC) as pcap readers expect.
//
// Records go to a buffer in memory that is written out when it is full, at least every
// kFlushInterval (a process-wide flusher does it for idle writers) and at close, so an abrupt
// end loses at most that interval. The file ends early, with one log line saying why, when a
// write fails (a full disk), when it would pass its size bound or when the disk's free space
// falls below a floor: the writer is then closed and takes no more records. Safe to use from
// several threads: each record is written whole.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct PcapWriterLimits {
  uint64_t maxFileBytes = 0;  // 0: no bound
  uint64_t minFreeBytes = 0;  // 0: no floor
};

class SimplePcapWriter {
 public:
  static constexpr size_t kBufferBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kFlushInterval{250};

  enum class Mode {
    Truncate,  // a fresh file
    Append,    // records after those of an existing capture; a foreign file is left alone
  };

  using Limits = PcapWriterLimits;

  // For tests: the system calls that write and that measure the disk's free space.
  using WriteFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;
  using FreeSpaceFunction = std::function<uint64_t(const std::filesystem::path& file)>;

  SimplePcapWriter();
  ~SimplePcapWriter();
  SimplePcapWriter(const SimplePcapWriter&) = delete;
  SimplePcapWriter& operator=(const SimplePcapWriter&) = delete;

  // Opens the file and writes the file header unless it appends to one that has it. A writer
  // that is already open closes its file first.
  bool open(const std::filesystem::path& path, Mode mode = Mode::Truncate, Limits limits = {});
  // Appends one record; nothing while no file is open. Addresses and ports in host order;
  // `timestampUs` 0 takes the wall clock now (microseconds since 1970).
  void writePacket(uint32_t sourceIp, uint32_t destinationIp, uint16_t sourcePort,
                   uint16_t destinationPort, std::span<const uint8_t> payload, uint8_t ttl,
                   uint64_t timestampUs = 0);
  // Writes out what is buffered.
  void flush();
  void close();
  bool isOpen() const { return open_.load(); }
  // Bytes the file holds, buffered records included.
  uint64_t fileBytes() const;

  void setWriteFunction(WriteFunction write);
  void setFreeSpaceFunction(FreeSpaceFunction freeSpace);

  // The RFC 791 checksum of an IPv4 header (its checksum field taken as it stands).
  static uint16_t ipv4HeaderChecksum(std::span<const uint8_t> header);

 private:
  friend class PcapFlusher;

  // Flushes when something waits and the interval has passed; from the flusher.
  void flushIfDue(std::chrono::steady_clock::time_point now);
  bool flushLocked();
  bool writeAllLocked(const uint8_t* data, size_t size);
  void stopLocked(const std::string& reason, bool error);
  void closeLocked();
  bool freeSpaceBelowFloorLocked();

  mutable std::mutex mutex_;
  std::atomic<bool> open_{false};
  int fd_ = -1;
  std::filesystem::path path_;
  Limits limits_;
  std::vector<uint8_t> buffer_;
  uint64_t writtenBytes_ = 0;
  std::chrono::steady_clock::time_point lastFlush_;
  WriteFunction write_;
  FreeSpaceFunction freeSpace_;
};
