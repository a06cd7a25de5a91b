#pragma once

// RDM frames wrapped in ArtRdm, written to a hand-written pcap file (LINKTYPE_IPV4) and read
// back through tshark's Art-Net and RDM dissectors, for the tests that check our frames
// against an independent decoder.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "ProcessRunner.h"
#include "RdmFrame.h"

namespace rdm_test {

using nlohmann::json;

inline constexpr uint16_t ARTNET_PORT = 6454;
inline constexpr uint16_t ARTNET_OP_RDM = 0x8300;
inline constexpr uint8_t ARTNET_PROTOCOL_VERSION = 14;
inline constexpr uint8_t ARTNET_RDM_VERSION = 0x01;  // RDM standard V1.0
inline constexpr uint32_t LINKTYPE_IPV4 = 228;

inline void appendLittle(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
inline void appendBig(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}

// ArtRdm (Art-Net 4): ID, OpCode little-endian, ProtVer, RdmVer, Filler2, Spare1-5, FifoAvail,
// FifoMax, Net, Command, Address, then the RDM message without its start code.
inline std::vector<uint8_t> artRdm(std::span<const uint8_t> rdmWithStartCode, uint8_t net,
                                   uint8_t address) {
  std::vector<uint8_t> packet = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
  appendLittle(packet, ARTNET_OP_RDM, 2);
  packet.push_back(0);
  packet.push_back(ARTNET_PROTOCOL_VERSION);
  packet.push_back(ARTNET_RDM_VERSION);
  packet.push_back(0);                // Filler2
  packet.insert(packet.end(), 5, 0);  // Spare1-5
  packet.push_back(0);                // FifoAvail
  packet.push_back(0);                // FifoMax
  packet.push_back(net);
  packet.push_back(0);  // Command: ArProcess
  packet.push_back(address);
  packet.insert(packet.end(), rdmWithStartCode.begin() + 1, rdmWithStartCode.end());
  return packet;
}

inline std::vector<uint8_t> ipv4Udp(const std::vector<uint8_t>& payload, uint8_t sourceHost) {
  std::vector<uint8_t> ip;
  const size_t total = 20 + 8 + payload.size();
  ip.push_back(0x45);
  ip.push_back(0);
  appendBig(ip, total, 2);
  appendBig(ip, 0, 4);  // id, flags
  ip.push_back(64);
  ip.push_back(17);
  appendBig(ip, 0, 2);  // header checksum, below
  for (uint8_t b : {127, 0, 0, int(sourceHost)}) ip.push_back(b);
  for (uint8_t b : {127, 0, 0, 1}) ip.push_back(b);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  appendBig(ip, ARTNET_PORT, 2);
  appendBig(ip, ARTNET_PORT, 2);
  appendBig(ip, 8 + payload.size(), 2);
  appendBig(ip, 0, 2);  // no UDP checksum
  ip.insert(ip.end(), payload.begin(), payload.end());
  return ip;
}

inline void writePcap(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> file;
  appendLittle(file, 0xA1B2C3D4, 4);
  appendLittle(file, 2, 2);
  appendLittle(file, 4, 2);
  appendLittle(file, 0, 4);
  appendLittle(file, 0, 4);
  appendLittle(file, 65535, 4);
  appendLittle(file, LINKTYPE_IPV4, 4);
  uint32_t second = 1'700'000'000;
  for (const auto& packet : packets) {
    appendLittle(file, second++, 4);
    appendLittle(file, 0, 4);
    appendLittle(file, packet.size(), 4);
    appendLittle(file, packet.size(), 4);
    file.insert(file.end(), packet.begin(), packet.end());
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

inline std::string hexByte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}
inline std::string hexWord(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}
inline std::string uidText(const RdmUid& uid) {
  char text[24];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", uid.manufacturerId >> 8,
                uid.manufacturerId & 0xFF, uid.deviceId >> 24, (uid.deviceId >> 16) & 0xFF,
                (uid.deviceId >> 8) & 0xFF, uid.deviceId & 0xFF);
  return text;
}

// The first member named `key` anywhere below `node`.
inline const json* findMember(const json& node, const std::string& key) {
  if (node.is_object()) {
    if (auto it = node.find(key); it != node.end()) return &*it;
    for (const auto& [name, child] : node.items()) {
      if (const json* found = findMember(child, key)) return found;
    }
  } else if (node.is_array()) {
    for (const auto& child : node) {
      if (const json* found = findMember(child, key)) return found;
    }
  }
  return nullptr;
}

inline std::string field(const json& packet, const std::string& key) {
  const json* value = findMember(packet, key);
  return value && value->is_string() ? value->get<std::string>() : "<missing " + key + ">";
}

// The frames as ArtRdm packets from 127.0.0.2, decoded by tshark (-T json); empty with a
// failure when tshark cannot read them.
inline json decodeWithTshark(const std::vector<RdmFrame>& frames,
                             const std::vector<std::string>& options = {}) {
  std::vector<std::vector<uint8_t>> packets;
  for (const RdmFrame& frame : frames) packets.push_back(ipv4Udp(artRdm(frame.message(), 0, 1), 2));
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("mx-rdm-tshark-" + std::to_string(::getpid()) + ".pcap"))
                               .string();
  writePcap(path, packets);
  std::vector<std::string> command = {"tshark", "-r", path, "-T", "json"};
  command.insert(command.end(), options.begin(), options.end());
  const mx::test::ProcessResult run = mx::test::runProcess(command);
  std::filesystem::remove(path);
  EXPECT_TRUE(run.ok()) << run.output;
  const size_t start = run.output.find('[');
  if (!run.ok() || start == std::string::npos) return json::array();
  return json::parse(run.output.substr(start));
}

}  // namespace rdm_test
