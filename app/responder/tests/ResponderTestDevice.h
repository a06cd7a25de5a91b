/*
 * Runs a whole ResponderApp inside the test process, with no real network and no real waiting.
 * `start` builds the application on fake links, fake sockets and a manual clock; after that
 * `receive` hands a datagram to a socket, `advance` moves the clock and ticks once, and `takeSent`
 * collects the output. The free functions build the request bytes, and `rdm` joins these steps
 * into one exchange. The application exists only after `start`, so `advance` and `rootUid` must
 * not be called before it.
 */
#pragma once

// One simulated device started from a JSON configuration over fake sockets and an injected
// clock, with helpers that deliver Art-Net datagrams and collect what it sends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ArtNetPacketLayout.h"
#include "ArtPollReplyMembers.h"
#include "CommandJournal.h"
#include "OVSystemTimeInterface.h"
#include "RdmFrame.h"
#include "ResponderApp.h"
#include "SocketLayerFakes.h"
#include "StringFunctions.h"

namespace responder_test {

// Time stands still until a test adds to `micros`. It begins at 1000 seconds, not at zero.
class ManualClock : public OVSystemTimeInterface {
 public:
  int64_t nowMicros() const override { return micros; }
  int64_t micros = 1'000'000'000;
};

// A factory whose sockets report their port as shared with another program.
class SharedPortFactory : public fakes::FakeUdpSocketFactory {
 public:
  OVUdpSocket& createSocket() override {
    OVUdpSocket& socket = FakeUdpSocketFactory::createSocket();
    // The cast relies on the base factory creating FakeUdpSocket objects. The flag is copied when
    // a socket is created, so a later change of the factory's `shared` affects only new sockets.
    static_cast<fakes::FakeUdpSocket&>(socket).shared = shared;
    return socket;
  }
  bool shared = true;
};

inline IPv4 ip(const char* text) { return StringFunctions::parseIpv4(text); }

constexpr RdmUid kController{0x4F4C, 0x00000001};

// Throws with the loader's messages instead of returning an error, so a mistake in a test's JSON
// ends that test with the reason.
inline ResponderConfig configFrom(const nlohmann::json& json) {
  std::ostringstream errors;
  auto config = ResponderConfig::loadJson(json, "scene/device", errors);
  if (!config) throw std::runtime_error(errors.str());
  return std::move(*config);
}

// An RDM request without its start code, as ArtRdm carries it.
inline std::vector<uint8_t> rdmRequest(const RdmUid& destination, uint8_t commandClass,
                                       uint16_t pid, std::vector<uint8_t> data = {},
                                       const RdmUid& source = kController) {
  // The largest RDM frame: 255 bytes counted by its length field plus two bytes of checksum.
  std::array<uint8_t, 257> buffer{};
  RdmRequestFields fields;
  fields.destination = destination;
  fields.source = source;
  fields.commandClass = commandClass;
  fields.parameterId = pid;
  fields.data = data;
  const std::span<uint8_t> frame = writeRdmRequest(buffer, fields);
  // Skips the start code at the front of the frame.
  return {frame.begin() + 1, frame.end()};
}

// The port address is split over two bytes: 0x0123 puts 0x01 at 21 and 0x23 at 23. The RDM bytes
// follow the 24-byte header, which is why `rdm` cuts 24 bytes from a reply.
inline std::vector<uint8_t> artRdm(uint16_t portAddress, const std::vector<uint8_t>& rdm) {
  std::vector<uint8_t> packet(24, 0);
  artnet::writeArtNetHeader(packet, artnet::OP_RDM);
  packet[12] = artnet::ART_RDM_VERSION;
  packet[21] = uint8_t(portAddress >> 8);
  packet[23] = uint8_t(portAddress);
  packet.insert(packet.end(), rdm.begin(), rdm.end());
  return packet;
}

// The two port addresses are stored high byte first, unlike the opcode in the header; a top of
// 0x0102 becomes 01 02 at 14 and 15.
inline std::vector<uint8_t> artPoll(uint8_t flags = 0, uint16_t top = 0, uint16_t bottom = 0) {
  std::vector<uint8_t> packet(artnet::ART_POLL_LENGTH, 0);
  artnet::writeArtNetHeader(packet, artnet::OP_POLL);
  packet[12] = flags;
  artnet::writeBigEndian16(&packet[14], top);
  artnet::writeBigEndian16(&packet[16], bottom);
  return packet;
}

inline std::vector<uint8_t> artIpProg(uint8_t command, IPv4 address, IPv4 mask) {
  std::vector<uint8_t> packet(artnet::ART_IP_PROG_LENGTH, 0);
  artnet::writeArtNetHeader(packet, artnet::OP_IP_PROG);
  packet[14] = command;
  artnet::writeIpv4(&packet[16], address);
  artnet::writeIpv4(&packet[20], mask);
  return packet;
}

// Byte 23 holds the number of addresses and the list starts at 24. The packet has a fixed length,
// so the list must fit into what remains after byte 24; the copy does not check it.
inline std::vector<uint8_t> artTodRequest(uint8_t net, std::vector<uint8_t> addresses) {
  std::vector<uint8_t> packet(artnet::ART_TOD_REQUEST_LENGTH, 0);
  artnet::writeArtNetHeader(packet, artnet::OP_TOD_REQUEST);
  packet[21] = net;
  packet[23] = uint8_t(addresses.size());
  std::copy(addresses.begin(), addresses.end(), packet.begin() + 24);
  return packet;
}

inline std::vector<uint8_t> artTodControl(uint8_t command, uint8_t net, uint8_t address) {
  std::vector<uint8_t> packet(artnet::ART_TOD_CONTROL_LENGTH, 0);
  artnet::writeArtNetHeader(packet, artnet::OP_TOD_CONTROL);
  packet[21] = net;
  packet[22] = command;
  packet[23] = address;
  return packet;
}

// The opcode is stored low byte first: 00 21 at 8 and 9 reads as 0x2100. A packet too short to
// hold one gives 0.
inline uint16_t opCodeOf(const std::vector<uint8_t>& packet) {
  return packet.size() < 10 ? 0 : uint16_t(packet[8] | packet[9] << 8);
}

class TestDevice {
 public:
  // A factory passed in stays the caller's and must outlive the device; with null the device uses
  // its own.
  explicit TestDevice(fakes::FakeUdpSocketFactory* factory = nullptr)
      : sockets_(factory != nullptr ? factory : &ownSockets_) {
    link = &links.addLink("eth0", ip("10.0.0.5"), ip("255.255.255.0"));
    link->setMac(MacAddress::fromBytes({0x02, 0x42, 0x0a, 0, 0, 0x05}));
    // The process id keeps test programs that run side by side apart. Two devices within one test
    // share the folder, and constructing the second empties it. Outside a running test there is no
    // current test info, so a device has to be created inside one.
    folder = std::filesystem::temp_directory_path() /
             ("responder-device-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // The journal is one instance for the whole process, so entries of an earlier test would still
    // be in it.
    CommandJournal::instance().clear();
  }
  ~TestDevice() {
    // The application was given pointers to the clock, the links and the socket factory.
    // `ownSockets_` is declared after `app` and would be destroyed before it, so the application
    // has to go first.
    app.reset();
    // With an error code the removal does not throw, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // The defaults under `overrides`, with the IP request file in the test's folder unless
  // given.
  bool start(nlohmann::json overrides = nlohmann::json::object()) {
    // Indexing adds a null entry if the section is missing; `contains` is false for null, and the
    // assignment below turns it into an object.
    nlohmann::json& integration = overrides["integration"];
    if (!integration.contains("ip_request_file_path")) {
      integration["ip_request_file_path"] = (folder / "ip").string();
    }
    return start(configFrom(overrides));
  }
  // The defaults with the IP request file in the test's folder, to change before `start`.
  ResponderConfig baseConfig() {
    return configFrom({{"integration", {{"ip_request_file_path", (folder / "ip").string()}}}});
  }
  bool start(ResponderConfig config) {
    ResponderPlatform platform;
    platform.networkLinkManager = &links;
    platform.udpFactory = sockets_;
    platform.socketMode = 1;
    platform.clock = &clock;
    platform.startHttpListeners = httpListeners;
    // On a second start the new application is constructed while the old one still exists; the old
    // one is destroyed by the assignment, before `init` runs.
    app = std::make_unique<ResponderApp>(std::move(config), platform);
    // Keeps only the messages of the latest start.
    errors.str("");
    return app->init(errors);
  }

  bool httpListeners = false;  // set before `start`

  fakes::FakeUdpSocket* artNetSocket() {
    for (fakes::FakeUdpSocket* socket : sockets_->created) {
      // The list also keeps sockets that are already destroyed, so that question comes first,
      // before the pointer is followed. 6454 is the Art-Net port.
      if (!sockets_->wasDestroyed(socket) && socket->isOpen && socket->openPort == 6454)
        return socket;
    }
    return nullptr;
  }
  void receive(const std::vector<uint8_t>& packet, IPv4 from = ip("10.0.0.9")) {
    fakes::FakeUdpSocket* socket = artNetSocket();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE(socket, nullptr);
    socket->receive(from, packet);
  }
  // Lets time pass in one step, then ticks once.
  void advance(int64_t micros) {
    // The whole span passes before the one tick. A test that needs to see moments in between has
    // to call this several times with smaller steps.
    clock.micros += micros;
    app->tickOnce();
  }
  // What the device sent since the last call, with the opcode given (0: all).
  std::vector<std::vector<uint8_t>> takeSent(uint16_t opCode = 0) {
    std::vector<std::vector<uint8_t>> packets;
    fakes::FakeUdpSocket* socket = artNetSocket();
    if (socket == nullptr) return packets;
    for (const fakes::SentPacket& sent : socket->sent) {
      if (opCode == 0 || opCodeOf(sent.data) == opCode) packets.push_back(sent.data);
    }
    // Clears everything, including packets whose opcode did not match; those are lost to a later
    // call.
    socket->sent.clear();
    return packets;
  }
  // One RDM request over Art-Net and the RDM replies (without start code) that come back.
  std::vector<std::vector<uint8_t>> rdm(const std::vector<uint8_t>& request,
                                        uint16_t portAddress = 0) {
    // Drops what was sent earlier, so that the replies collected below belong to this request.
    takeSent();
    receive(artRdm(portAddress, request));
    advance(100'000);
    std::vector<std::vector<uint8_t>> replies;
    for (const auto& packet : takeSent(artnet::OP_RDM)) {
      replies.emplace_back(packet.begin() + 24, packet.end());
    }
    return replies;
  }
  RdmUid rootUid() { return app->rdmDevices().localUid(); }
  // The open fake socket of `port`, or null.
  fakes::FakeUdpSocket* socketOn(uint16_t port) {
    for (fakes::FakeUdpSocket* socket : sockets_->created) {
      if (!sockets_->wasDestroyed(socket) && socket->isOpen && socket->openPort == port)
        return socket;
    }
    return nullptr;
  }

  ManualClock clock;
  fakes::FakeLinkManager links;
  OVX86NetworkLink* link = nullptr;
  std::filesystem::path folder;
  std::ostringstream errors;
  std::unique_ptr<ResponderApp> app;

 private:
  fakes::FakeUdpSocketFactory ownSockets_;
  fakes::FakeUdpSocketFactory* sockets_;
};

// Reads a reply as RDM frame fields (the bytes start at the sub-start code).
inline RdmFrame frameOf(const std::vector<uint8_t>& rdm) {
  RdmFrame frame;
  frame.bytes[0] = rdm::RDM_START_CODE;
  // Puts the start code back in front, so that the fields are at their usual places. A reply
  // longer than 256 bytes is cut.
  std::copy_n(rdm.begin(), std::min<size_t>(rdm.size(), 256), frame.bytes.begin() + 1);
  return frame;
}

}  // namespace responder_test
