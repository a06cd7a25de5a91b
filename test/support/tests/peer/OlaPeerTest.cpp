#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "NetworkNamespace.h"
#include "OlaPeer.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::OlaPeer;
using mx::test::OlaPeerOptions;

// A bare ArtPoll (Art-Net 4: ID, OpPoll 0x2000 little-endian, protocol 14, flags, priority).
std::vector<uint8_t> artPoll() {
  std::vector<uint8_t> packet = {'A', 'r', 't', '-', 'N', 'e', 't', 0, 0x00, 0x20, 0, 14, 0, 0};
  return packet;
}

// Sends an ArtPoll to the broadcast address and collects the replies for a short while.
std::vector<std::vector<uint8_t>> pollArtNet(const char* broadcast) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(6454);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to = local;
  ::inet_pton(AF_INET, broadcast, &to.sin_addr);
  std::vector<uint8_t> poll = artPoll();
  ::sendto(fd, poll.data(), poll.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::vector<std::vector<uint8_t>> replies;
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, 1500) == 1) {
    std::vector<uint8_t> buffer(1024);
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    buffer.resize(size_t(n));
    if (buffer.size() > 10 && buffer[8] == 0x00 && buffer[9] == 0x21) {
      replies.push_back(buffer);
      break;
    }
  }
  ::close(fd);
  return replies;
}

TEST(OlaPeer, RunsInItsNamespaceAnswersRpcArtPollAndRdm) {
  MX_SKIP_WITHOUT_NETNS();
  MX_SKIP_WITHOUT_PROGRAM("olad");
  NetnsTestbed bed;
  auto& ours = bed.addNamespace("ours");
  auto& peer = bed.addNamespace("ola");
  bed.addVethPair(ours, "veth-m", peer, "veth-o");
  ours.addAddress("veth-m", "10.91.0.1/24");
  peer.addAddress("veth-o", "10.91.0.2/24");

  OlaPeerOptions options;
  options.artnetShortName = "mx peer";
  options.movingLightCount = 2;
  std::string directory;
  pid_t pid = -1;
  {
    OlaPeer ola(peer, options);
    directory = ola.configDirectory();
    pid = ola.pid();
    EXPECT_TRUE(std::filesystem::exists(directory + "/ola-artnet.conf"));

    ola.patchChecked(OlaPeer::kDummyDevice, 0, 1);
    ola.patchChecked(OlaPeer::kArtNetDevice, 0, 1, /*input=*/true);
    EXPECT_TRUE(ola.setDmx(1, {0, 255, 128}).ok());

    mx::test::ProcessResult info = ola.rdmGet(1, "7a70:ffffff00", "device_info");
    EXPECT_TRUE(info.ok()) << info.output;
    EXPECT_NE(info.output.find("Protocol Major: 1"), std::string::npos) << info.output;

    auto replies = ours.run([] { return pollArtNet("10.91.0.255"); });
    ASSERT_EQ(replies.size(), 1u) << ola.log();
    const auto& reply = replies.front();
    ASSERT_GE(reply.size(), 26u + 18u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&reply[26])), "mx peer");
    EXPECT_EQ(reply[10], 10);  // IP 10.91.0.2
    EXPECT_EQ(reply[13], 2);

    ola.stop();
    EXPECT_FALSE(ola.running());
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
