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

#include "ArtNetExchange.h"
#include "NetworkNamespace.h"
#include "OlaPeer.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::OlaPeer;
using mx::test::OlaPeerOptions;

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

    const auto reply = ours.run([] {
      return fixturetest::askArtNet("10.91.0.255", fixturetest::artNetHeader(0x2000, 14), 0x2100);
    });
    ASSERT_FALSE(reply.empty()) << ola.log();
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
