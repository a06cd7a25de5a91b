// Our E1.37-4 file-transfer client against responder-host over a veth pair, each RDM request
// in an ArtRdm datagram to the node and its answer read back: an upload, its commit and a
// download return the same bytes, and the CRC the device computed matches the client's.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "../ResponderTestDevice.h"
#include "E137_4Client.h"
#include "FtcMessages.h"
#include "NetworkNamespace.h"
#include "RdmControllerManager.h"
#include "ResponderHostPeer.h"

namespace {

using mx::test::NetnsTestbed;
using mx::test::NetworkNamespace;

const RdmUid kTransferRoot(0x7FF0, 0x10000001);

// One Art-Net socket of the controller side; each exchange waits up to a second.
class ArtRdmLink {
 public:
  ArtRdmLink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(6454);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~ArtRdmLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }

  std::optional<RdmFrame> exchange(const std::vector<uint8_t>& rdm) {
    const std::vector<uint8_t> packet = responder_test::artRdm(1, rdm);
    sockaddr_in node{};
    node.sin_family = AF_INET;
    node.sin_port = htons(6454);
    ::inet_pton(AF_INET, "10.69.0.1", &node.sin_addr);
    if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&node),
                 sizeof node) < 0) {
      return std::nullopt;
    }
    for (int waited = 0; waited < 10; ++waited) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      std::array<uint8_t, 600> in{};
      const ssize_t got = ::recv(fd_, in.data(), in.size(), 0);
      if (got <= 24) continue;
      const std::vector<uint8_t> bytes(in.begin(), in.begin() + got);
      if (responder_test::opCodeOf(bytes) != artnet::OP_RDM) continue;
      return responder_test::frameOf({bytes.begin() + 24, bytes.end()});
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ResponderFileTransferPeerTest, UploadCommitAndDownloadOverArtRdm) {
  MX_SKIP_WITHOUT_NETNS();
  NetnsTestbed bed;
  NetworkNamespace& node = bed.addNamespace("rsp");
  NetworkNamespace& ours = bed.addNamespace("mx");
  bed.addVethPair(node, "veth-r", ours, "veth-m");
  node.addAddress("veth-r", "10.69.0.1/24");
  ours.addAddress("veth-m", "10.69.0.2/24");

  responder_test::ResponderHostPeer host("ftc");
  nlohmann::json config = nlohmann::json::parse(R"({
    "network": {"interface": {"name": "veth-r"}},
    "protocols": {"llrp": {"enabled": false}},
    "device": {"rdm": {"uid": {"manufacturer": 32752, "device_id": 268435457}},
               "artnet": {"ports": [{"universe": 1}]}}
  })");
  config["protocols"]["rdm"]["ftc"] = {
      {"directory", (host.folder() / "ftc").string()},
      {"files",
       nlohmann::json::array(
           {{{"file_id", 1}, {"path", "image.bin"}, {"run_software_update_on_commit", false}}})}};
  host.start(node, config);

  std::unique_ptr<ArtRdmLink> link;
  ours.run([&] { link = std::make_unique<ArtRdmLink>(); });
  ASSERT_TRUE(link->bound());
  responder_test::ManualClock clock;
  RdmDeviceInfoManager table;
  RdmControllerManager controller(table, clock);
  E137_4::Client client(
      [&](rdm::RDMCommandClass cc, rdm::RDMParameterID pid,
          std::span<const uint8_t> data) -> std::optional<E137_4::ClientResponse> {
        std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
        const auto request = controller.writeRequest(kTransferRoot, buffer, cc, pid, data);
        const std::optional<RdmFrame> reply =
            link->exchange(std::vector<uint8_t>(request.begin() + 1, request.end()));
        if (!reply || !isRdmChecksumValid(*reply)) return std::nullopt;
        E137_4::ClientResponse response;
        response.responseType = reply->responseType();
        const auto pd = reply->parameterData();
        if (response.responseType == rdm::RESPONSE_TYPE_NACK_REASON && pd.size() >= 2) {
          response.nackReason = uint16_t(pd[0] << 8 | pd[1]);
        }
        response.parameterData.assign(pd.begin(), pd.end());
        return response;
      },
      [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); });

  std::vector<uint8_t> image(1000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
  const E137_4::UploadResult uploaded = client.upload(1, image);
  EXPECT_EQ(uploaded.size, image.size());
  EXPECT_EQ(uploaded.crc16, ftcCrc16(image));
  EXPECT_EQ(host.fileText("ftc/image.bin"), std::string(image.begin(), image.end()));
  const std::vector<uint8_t> downloaded = client.download(1, {});
  EXPECT_EQ(downloaded, image);
}

}  // namespace
