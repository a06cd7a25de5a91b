#include "SimplePcapWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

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

uint64_t wallMicros() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

std::array<uint8_t, kFileHeaderSize> fileHeader() {
  std::array<uint8_t, kFileHeaderSize> header{};
  putLittle32(&header[0], kMagicMicroseconds);
  putLittle16(&header[4], kVersionMajor);
  putLittle16(&header[6], kVersionMinor);
  putLittle32(&header[16], kSnapshotLength);
  putLittle32(&header[20], kLinkTypeEthernet);
  return header;
}

uint64_t freeBytesOf(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  struct statvfs status {};
  if (statvfs(folder.c_str(), &status) != 0) return UINT64_MAX;
  return uint64_t(status.f_bavail) * uint64_t(status.f_frsize);
}

constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

// Writes out, every interval, what idle writers still hold.
class PcapFlusher {
 public:
  static PcapFlusher& instance() {
    static PcapFlusher flusher;
    return flusher;
  }
  void add(SimplePcapWriter* writer) {
    std::lock_guard lock(mutex_);
    if (std::find(writers_.begin(), writers_.end(), writer) == writers_.end())
      writers_.push_back(writer);
    if (!thread_.joinable()) thread_ = std::thread(&PcapFlusher::run, this);
  }
  // Once it returns the flusher no longer touches the writer.
  void remove(SimplePcapWriter* writer) {
    std::lock_guard lock(mutex_);
    std::erase(writers_, writer);
  }
  ~PcapFlusher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, SimplePcapWriter::kFlushInterval / 2);
      const auto now = std::chrono::steady_clock::now();
      for (SimplePcapWriter* writer : writers_) writer->flushIfDue(now);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<SimplePcapWriter*> writers_;
  std::thread thread_;
  bool stopping_ = false;
};

SimplePcapWriter::SimplePcapWriter()
    : write_([](int fd, const void* data, size_t size) { return ::write(fd, data, size); }),
      freeSpace_(freeBytesOf) {}

SimplePcapWriter::~SimplePcapWriter() { close(); }

uint16_t SimplePcapWriter::ipv4HeaderChecksum(std::span<const uint8_t> header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) sum += uint32_t(header[i] << 8 | header[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

bool SimplePcapWriter::open(const std::filesystem::path& path, Mode mode, Limits limits) {
  close();
  {
    std::lock_guard lock(mutex_);
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Truncate ? O_TRUNC : O_APPEND);
    fd_ = ::open(path.c_str(), flags, 0644);
    if (fd_ < 0) {
      OVPLOG_WARNING << "Failed to open PCAP file: " << path.string();
      return false;
    }
    path_ = path;
    limits_ = limits;
    buffer_.clear();
    buffer_.reserve(kBufferBytes);
    lastFlush_ = std::chrono::steady_clock::now();
    struct stat status {};
    writtenBytes_ = mode == Mode::Append && fstat(fd_, &status) == 0 ? uint64_t(status.st_size) : 0;
    const auto header = fileHeader();
    if (writtenBytes_ > 0) {
      // Appending: the file must be a capture of ours, so that no one else's file is spoilt.
      std::array<uint8_t, kFileHeaderSize> existing{};
      std::ifstream check(path, std::ios::binary);
      check.read(reinterpret_cast<char*>(existing.data()), existing.size());
      if (!check || existing != header) {
        ::close(fd_);
        fd_ = -1;
        OVPLOG_WARNING << "Failed to open PCAP file: " << path.string()
                       << " holds something other than a packet capture; it is left as it is";
        return false;
      }
    } else if (!writeAllLocked(header.data(), header.size())) {
      return false;
    } else {
      writtenBytes_ = header.size();
    }
    open_.store(true);
  }
  PcapFlusher::instance().add(this);
  return true;
}

void SimplePcapWriter::writePacket(uint32_t sourceIp, uint32_t destinationIp, uint16_t sourcePort,
                                   uint16_t destinationPort, std::span<const uint8_t> payload,
                                   uint8_t ttl, uint64_t timestampUs) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  const uint64_t stamp = timestampUs != 0 ? timestampUs : wallMicros();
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

  if (limits_.maxFileBytes != 0 &&
      writtenBytes_ + buffer_.size() + head.size() + payload.size() > limits_.maxFileBytes) {
    if (flushLocked()) {
      stopLocked("Packet capture stopped: " + path_.string() + " reached its size bound of " +
                     std::to_string(limits_.maxFileBytes / kMiB) +
                     " MiB (server.packet_capture.max_file_mib)",
                 false);
    }
    return;
  }
  buffer_.insert(buffer_.end(), head.begin(), head.end());
  buffer_.insert(buffer_.end(), payload.begin(), payload.end());
  if (buffer_.size() >= kBufferBytes) flushLocked();
}

void SimplePcapWriter::flush() {
  std::lock_guard lock(mutex_);
  flushLocked();
}

void SimplePcapWriter::flushIfDue(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!buffer_.empty() && now - lastFlush_ >= kFlushInterval) flushLocked();
}

// False when the file was closed instead.
bool SimplePcapWriter::flushLocked() {
  if (fd_ < 0) return false;
  lastFlush_ = std::chrono::steady_clock::now();
  if (buffer_.empty()) return true;
  if (freeSpaceBelowFloorLocked()) return false;
  if (!writeAllLocked(buffer_.data(), buffer_.size())) return false;
  writtenBytes_ += buffer_.size();
  buffer_.clear();
  return true;
}

bool SimplePcapWriter::freeSpaceBelowFloorLocked() {
  if (limits_.minFreeBytes == 0 || !freeSpace_) return false;
  const uint64_t free = freeSpace_(path_);
  if (free >= limits_.minFreeBytes) return false;
  stopLocked("Packet capture stopped: the disk holding " + path_.string() + " has " +
                 std::to_string(free / kMiB) + " MiB free, below the floor of " +
                 std::to_string(limits_.minFreeBytes / kMiB) +
                 " MiB (server.packet_capture.min_free_disk_mib)",
             false);
  return true;
}

bool SimplePcapWriter::writeAllLocked(const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t written = write_(fd_, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      // A record cut short would spoil what a later run appends: the file ends where this
      // write began, after whole records.
      if (::ftruncate(fd_, off_t(writtenBytes_)) != 0) {
        OVPLOG_WARNING << "Could not cut " << path_.string() << " back to its last whole record";
      }
      stopLocked(
          "Packet capture stopped: writing " + path_.string() + " failed: " + std::strerror(error),
          true);
      return false;
    }
    data += written;
    size -= size_t(written);
  }
  return true;
}

// Ends the file at its last whole record; the writer takes nothing more until it is opened.
void SimplePcapWriter::stopLocked(const std::string& reason, bool error) {
  if (error) {
    OVPLOG_ERROR << reason;
  } else {
    OVPLOG_WARNING << reason;
  }
  buffer_.clear();
  closeLocked();
}

void SimplePcapWriter::closeLocked() {
  open_.store(false);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SimplePcapWriter::close() {
  PcapFlusher::instance().remove(this);
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  flushLocked();
  closeLocked();
}

uint64_t SimplePcapWriter::fileBytes() const {
  std::lock_guard lock(mutex_);
  return writtenBytes_ + buffer_.size();
}

void SimplePcapWriter::setWriteFunction(WriteFunction write) {
  std::lock_guard lock(mutex_);
  write_ = std::move(write);
}

void SimplePcapWriter::setFreeSpaceFunction(FreeSpaceFunction freeSpace) {
  std::lock_guard lock(mutex_);
  freeSpace_ = std::move(freeSpace);
}
