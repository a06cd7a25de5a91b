#pragma once

// Helpers of the pcap tests: scratch folders, whole-file reads and hand-made pcap images.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pcaptest {

// A fresh folder under the temporary directory, removed with everything in it at the end.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& role) {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("mx-pcap-" + role + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void appendLittle32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A file header with the given magic, snapshot length and link type.
inline std::vector<uint8_t> fileHeader(uint32_t magic = 0xA1B2C3D4, uint32_t snapshot = 65535,
                                       uint32_t linkType = 1) {
  std::vector<uint8_t> out;
  appendLittle32(out, magic);
  appendLittle32(out, 0x00040002);  // version 2.4
  appendLittle32(out, 0);
  appendLittle32(out, 0);
  appendLittle32(out, snapshot);
  appendLittle32(out, linkType);
  return out;
}

// One record holding `frame`, with a stored length that may lie.
inline void appendRecord(std::vector<uint8_t>& out, const std::vector<uint8_t>& frame,
                         uint32_t seconds = 1, uint32_t micros = 0, int64_t storedLength = -1) {
  appendLittle32(out, seconds);
  appendLittle32(out, micros);
  const uint32_t length = storedLength < 0 ? uint32_t(frame.size()) : uint32_t(storedLength);
  appendLittle32(out, length);
  appendLittle32(out, length);
  out.insert(out.end(), frame.begin(), frame.end());
}

// An Ethernet frame of the given EtherType whose IPv4 header (when IPv4) names `protocol`,
// 10.0.0.1:1000 -> 10.0.0.2:2000, followed by `payload`.
inline std::vector<uint8_t> frame(uint16_t etherType, uint8_t protocol,
                                  const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(12, 0);
  out.push_back(uint8_t(etherType >> 8));
  out.push_back(uint8_t(etherType));
  if (etherType != 0x0800) {
    out.insert(out.end(), 28, 0);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  }
  const size_t total = 28 + payload.size();
  std::vector<uint8_t> ip = {0x45,
                             0,
                             uint8_t(total >> 8),
                             uint8_t(total),
                             0,
                             0,
                             0,
                             0,
                             64,
                             protocol,
                             0,
                             0,
                             10,
                             0,
                             0,
                             1,
                             10,
                             0,
                             0,
                             2};
  out.insert(out.end(), ip.begin(), ip.end());
  std::vector<uint8_t> udp = {
      0x03, 0xE8, 0x07, 0xD0, uint8_t((payload.size() + 8) >> 8), uint8_t(payload.size() + 8),
      0,    0};
  out.insert(out.end(), udp.begin(), udp.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline std::vector<uint8_t> udpFrame(const std::vector<uint8_t>& payload) {
  return frame(0x0800, 17, payload);
}

}  // namespace pcaptest
