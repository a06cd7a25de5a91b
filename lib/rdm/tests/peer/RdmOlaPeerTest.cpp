#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "NetworkNamespace.h"
#include "OlaPeer.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"
#include "RdmUnifiedDeviceBridge.h"
#include "StringFunctions.h"
#include "UnifiedDeviceManager.h"

// olad's dummy RDM responders behind its Art-Net node: GETs written by our engine go out as
// ArtRdm, the answers come back through a stand-in for the controller's ArtRdm intake and
// end as stamped records and unified devices with the values ola_rdm_get prints.

namespace {

using namespace rdm;
using mx::test::NetnsTestbed;
using mx::test::OlaPeer;

constexpr uint16_t ARTNET_PORT = 6454;
constexpr uint16_t ARTNET_OP_TOD_REQUEST = 0x8000;
constexpr uint16_t ARTNET_OP_TOD_DATA = 0x8100;
constexpr uint16_t ARTNET_OP_RDM = 0x8300;
constexpr size_t ARTNET_RDM_HEADER = 24;
constexpr size_t ARTNET_TOD_DATA_UIDS = 28;
constexpr uint8_t kPortAddress = 1;  // Net 0, Sub-Net 0, Universe 1

std::vector<uint8_t> artNetHeader(uint16_t opcode) {
  return {'A', 'r', 't', '-', 'N', 'e', 't', 0, uint8_t(opcode), uint8_t(opcode >> 8), 0, 14};
}

uint16_t opcodeOf(const std::vector<uint8_t>& packet) {
  if (packet.size() < 12 || std::memcmp(packet.data(), "Art-Net", 8) != 0) return 0;
  return uint16_t(packet[8] | (packet[9] << 8));
}

std::vector<uint8_t> todRequest() {
  std::vector<uint8_t> packet = artNetHeader(ARTNET_OP_TOD_REQUEST);
  packet.insert(packet.end(), 9, 0);  // Filler1-2, Spare1-7
  packet.push_back(0);                // Net
  packet.push_back(0);                // Command: TodFull
  packet.push_back(1);                // AdCount
  packet.push_back(kPortAddress);
  packet.resize(56, 0);
  return packet;
}

std::vector<uint8_t> artRdm(std::span<const uint8_t> rdmWithStartCode) {
  std::vector<uint8_t> packet = artNetHeader(ARTNET_OP_RDM);
  packet.push_back(0x01);             // RdmVer
  packet.insert(packet.end(), 8, 0);  // Filler2, Spare1-5, FifoAvail, FifoMax
  packet.push_back(0);                // Net
  packet.push_back(0);                // Command: ArProcess
  packet.push_back(kPortAddress);
  packet.insert(packet.end(), rdmWithStartCode.begin() + 1, rdmWithStartCode.end());
  return packet;
}

// The stand-in for the controller's ArtRdm intake: checks the Art-Net header and hands the
// RDM bytes (which ArtRdm carries without their start code) to the engine.
void artRdmIntake(const std::vector<uint8_t>& packet, RdmControllerManager& engine) {
  if (opcodeOf(packet) != ARTNET_OP_RDM || packet.size() <= ARTNET_RDM_HEADER) return;
  RdmFrame reply;
  RdmDispatchResult result;
  result.response = &reply;
  engine.receiveAnswerWithoutStartCode(std::span(packet).subspan(ARTNET_RDM_HEADER), result,
                                       RdmTransport::ART_RDM);
}

class ArtNetSocket {
 public:
  ArtNetSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(ARTNET_PORT);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  ~ArtNetSocket() { ::close(fd_); }
  void send(const char* address, const std::vector<uint8_t>& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ARTNET_PORT);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Every datagram until `quietMs` pass without one (or the first, with `firstOnly`).
  std::vector<std::vector<uint8_t>> receive(int quietMs, bool firstOnly = false) {
    std::vector<std::vector<uint8_t>> packets;
    pollfd pfd{fd_, POLLIN, 0};
    while (::poll(&pfd, 1, quietMs) == 1) {
      std::vector<uint8_t> buffer(1500);
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      buffer.resize(size_t(n));
      packets.push_back(std::move(buffer));
      if (firstOnly) break;
    }
    return packets;
  }

 private:
  int fd_ = -1;
};

// ola_rdm_get prints a label as it is and a number after its name ("DMX Address: 1").
std::string olaValue(const std::string& output, bool named = false) {
  const size_t colon = output.find(": ");
  std::string value = named && colon != std::string::npos ? output.substr(colon + 2) : output;
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

TEST(RdmOlaPeerTest, GetsOverArtRdmFillOneStampedRecordAndUnifiedDevicePerResponder) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  NetnsTestbed bed;
  auto& ours = bed.addNamespace("ours");
  auto& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.95.0.1/24");
  peer.addAddress("veth-o", "10.95.0.2/24");
  OlaPeer ola(peer);
  ola.patchChecked(OlaPeer::kDummyDevice, 0, 1);
  ola.patchChecked(OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);

  OVConfig config;
  rdm_test::ManualProcessClock clock(1'800'000'000'000'000);
  RdmDeviceInfoManager devices;
  RdmControllerManager engine(devices, clock, config);
  UnifiedDeviceManager unified;
  RdmUnifiedDeviceBridge bridge(&devices);
  bridge.setUnifiedDeviceManager(&unified);
  std::map<std::pair<RdmUid, uint16_t>, uint16_t> nacks;
  engine.dispatcher().addResponseListener([&](const RdmResponseDetails& details) {
    if (details.packet->responseType() == RESPONSE_TYPE_NACK_REASON) {
      nacks[{details.packet->sourceUid(), details.packet->parameterId()}] = details.nackReason;
    }
  });

  const std::vector<uint16_t> pids = {DEVICE_LABEL, MANUFACTURER_LABEL, DMX_START_ADDRESS};
  std::vector<RdmUid> uids;
  ours.run([&] {
    ArtNetSocket socket;
    socket.send("10.95.0.255", todRequest());
    for (const auto& packet : socket.receive(1500)) {
      if (opcodeOf(packet) != ARTNET_OP_TOD_DATA || packet.size() < ARTNET_TOD_DATA_UIDS) continue;
      const size_t count = std::min<size_t>(packet[27], (packet.size() - 28) / 6);
      for (size_t i = 0; i < count; ++i) {
        uids.push_back(readRdmUid(packet, ARTNET_TOD_DATA_UIDS + 6 * i));
      }
    }
    std::array<uint8_t, 257> buffer{};
    for (const RdmUid& uid : uids) {
      for (uint16_t pid : pids) {
        socket.send("10.95.0.2", artRdm(engine.writeRequest(uid, buffer, GET_COMMAND, pid, {})));
        for (const auto& packet : socket.receive(1000, true)) artRdmIntake(packet, engine);
      }
    }
    for (const auto& packet : socket.receive(200)) artRdmIntake(packet, engine);
  });
  ASSERT_GE(uids.size(), 5u) << ola.log();
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

  EXPECT_EQ(devices.remoteDeviceCount(), uids.size());
  EXPECT_EQ(unified.deviceCount(), uids.size());
  for (const RdmUid& uid : uids) {
    const std::string uidText = StringFunctions::rdmUidToString(uid);
    SCOPED_TRACE(uidText);
    const auto record = devices.copyRemoteDevice(uid);
    ASSERT_TRUE(record) << ola.log();
    EXPECT_EQ(record->state, util::DeviceInfoBase::Answering);
    EXPECT_EQ(record->lastSeen, clock.nowMicros());
    const auto label = ola.rdmGet(1, uidText, "device_label");
    const auto manufacturer = ola.rdmGet(1, uidText, "manufacturer_label");
    const auto address = ola.rdmGet(1, uidText, "dmx_start_address");
    EXPECT_EQ(rdmLabelText(record->deviceLabel), olaValue(label.output)) << label.output;
    EXPECT_EQ(rdmLabelText(record->manufacturerLabel), olaValue(manufacturer.output))
        << manufacturer.output;
    if (address.output.find("NACKed: Unknown PID") != std::string::npos) {
      EXPECT_EQ(record->dmxStartAddress, 0);
      EXPECT_EQ(nacks[std::make_pair(uid, uint16_t(DMX_START_ADDRESS))], NR_UNKNOWN_PID)
          << "we heard the same NACK";
    } else if (address.ok()) {
      EXPECT_EQ(std::to_string(record->dmxStartAddress), olaValue(address.output, true))
          << address.output;
    } else {
      EXPECT_EQ(record->dmxStartAddress, 0) << "a responder without a start address";
    }
    const RdmDevice* stored = devices.getRemoteDevice(uid);
    unified.withLock([&] {
      const UnifiedDevice* device = unified.findByRdmUid(uid);
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(device->getDeviceInfo(UnifiedDevice::Protocol::RDM), stored);
      EXPECT_EQ(device->getDisplayName(), olaValue(label.output));
    });
  }
}

}  // namespace
