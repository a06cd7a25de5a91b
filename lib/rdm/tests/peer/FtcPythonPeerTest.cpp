// Our file-transfer client and responder against a small python3 peer written from the FTC
// message tables: raw RDM frames over UDP on loopback, both directions.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "E137_4Client.h"
#include "OVConfig.h"
#include "ProcessRunner.h"
#include "RdmControllerManager.h"
#include "RdmDevice.h"
#include "RdmDeviceInfoManager.h"
#include "RdmTestSupport.h"
#include "SourceTree.h"

using namespace E137_4;

namespace {

struct UdpSocket {
  UdpSocket() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    timeval timeout{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~UdpSocket() { ::close(fd); }
  uint16_t port() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
  }
  int fd;
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return to;
}

std::string hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

std::vector<uint8_t> peerContent() {
  std::vector<uint8_t> bytes(700);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
  return bytes;
}

}  // namespace

TEST(FtcPythonPeerTest, OurClientListsDownloadsAndUploadsOnThePythonDevice) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  mx::test::BackgroundProcess device(
      {"python3", mx::test::sourceTreePath("lib/rdm/tests/peer/fixtures/ftc_peer.py").string(),
       "device"});
  ASSERT_TRUE(device.waitForOutput("PORT ", 5000)) << device.output();
  const auto at = device.output().find("PORT ");
  // The number may arrive in a later read than its label.
  for (int waits = 0; device.output().find('\n', at) == std::string::npos && waits < 50; ++waits) {
    device.waitForOutput("\x01never", 100);
  }
  ASSERT_NE(device.output().find('\n', at), std::string::npos) << device.output();
  const uint16_t port = uint16_t(std::stoi(device.output().substr(at + 5)));
  UdpSocket socket;
  const sockaddr_in to = loopback(port);
  uint8_t transaction = 0;
  const auto exchange = [&](rdm::RDMCommandClass cc, rdm::RDMParameterID pid,
                            std::span<const uint8_t> data) -> std::optional<ClientResponse> {
    RdmRequestFields fields;
    fields.destination = RdmUid(0x7FF1, 9);
    fields.source = RdmUid(0x7FF0, 1);
    fields.transactionNumber = ++transaction;
    fields.commandClass = cc;
    fields.parameterId = pid;
    fields.data = data;
    std::array<uint8_t, rdm::RDM_FRAME_SIZE> buffer{};
    const auto request = writeRdmRequest(buffer, fields);
    ::sendto(socket.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    RdmFrame reply;
    for (int tries = 0; tries < 10; ++tries) {
      const ssize_t got = ::recv(socket.fd, reply.data(), reply.size(), 0);
      if (got <= 0) continue;
      EXPECT_GE(size_t(got), reply.validLength());
      EXPECT_TRUE(isRdmChecksumValid(reply));
      if (reply.transactionNumber() != transaction) continue;
      ClientResponse response;
      response.responseType = reply.responseType();
      const auto pd = reply.parameterData();
      if (response.responseType == rdm::RESPONSE_TYPE_NACK_REASON) {
        response.nackReason = readRdmUint16(pd, 0);
      }
      response.parameterData.assign(pd.begin(), pd.end());
      return response;
    }
    return std::nullopt;
  };
  Client client(exchange, [](std::chrono::milliseconds) {});
  const FileList list = client.listFiles();
  ASSERT_EQ(list.files.size(), 1u);
  EXPECT_EQ(list.files[0].description, "Peer file");
  EXPECT_EQ(list.files[0].suffix, "bin");
  EXPECT_EQ(list.files[0].downloadSize, 700u);
  EXPECT_EQ(list.files[0].downloadBlockSize, 200);
  EXPECT_EQ(client.download(1, {}), peerContent());
  std::vector<uint8_t> upload(300);
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = uint8_t(i * 5 + 11);
  const UploadResult result = client.upload(1, upload);
  EXPECT_EQ(result.size, 300u);
  ASSERT_TRUE(device.waitForOutput("UPLOADED ", 3000)) << device.output();
  EXPECT_NE(device.output().find("UPLOADED 300 " + hex4(result.crc16)), std::string::npos)
      << device.output();
  const sockaddr_in quit = to;
  ::sendto(socket.fd, "QUIT", 4, 0, reinterpret_cast<const sockaddr*>(&quit), sizeof quit);
  for (int i = 0; i < 100 && device.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(device.running()) << "the device stops on QUIT without an error";
  device.stop();
}

TEST(FtcPythonPeerTest, ThePythonClientListsDownloadsAndUploadsOnOurResponder) {
  MX_SKIP_WITHOUT_PROGRAM("python3");
  OVConfig config;
  rdm_test::ManualProcessClock clock;
  RdmDeviceInfoManager table;
  RdmControllerManager engine(table, clock, config);
  std::vector<uint8_t> content(600);
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 3 + 1);
  std::vector<uint8_t> committed;
  table.withLock([&] {
    auto& ftc = table.getLocalDevice()->ftc;
    ftc.loadDownload = [&](uint8_t, std::vector<uint8_t>& out) {
      out = content;
      return true;
    };
    ftc.commitUpload = [&](uint8_t, std::span<const uint8_t> data, uint16_t) {
      committed.assign(data.begin(), data.end());
      return CommitResult{true, false, 0, 0, 0};
    };
  });
  UdpSocket socket;
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    while (!stop) {
      uint8_t buffer[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(socket.fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0) continue;
      RdmFrame reply;
      RdmDispatchResult result;
      result.response = &reply;
      if (engine.handleRequest(std::span<const uint8_t>(buffer, size_t(got)), result,
                               RdmTransport::ART_RDM)) {
        ::sendto(socket.fd, reply.data(), reply.validLength(), 0,
                 reinterpret_cast<const sockaddr*>(&from), length);
      }
    }
  });
  const auto run = mx::test::runProcess(
      {"python3", mx::test::sourceTreePath("lib/rdm/tests/peer/fixtures/ftc_peer.py").string(),
       "client", std::to_string(socket.port())});
  stop = true;
  responder.join();
  ASSERT_TRUE(run.ok()) << run.output;
  const std::string expected = "RESULT files=1 download=600:" + hex4(ftcCrc16(content)) +
                               " upload=500:" + hex4(ftcCrc16(committed));
  EXPECT_NE(run.output.find(expected), std::string::npos)
      << run.output << "\nexpected " << expected;
  EXPECT_EQ(committed.size(), 500u);
}
