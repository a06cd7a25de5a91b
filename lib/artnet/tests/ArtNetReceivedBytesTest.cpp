// Images built from bytes a peer sent: random, truncated and mutated input must never read
// past what arrived, under the sanitizers.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "ArtAddressMembers.h"
#include "ArtNetDeviceInfo.h"
#include "ArtRdmMembers.h"
#include "CapturedLogLines.h"

namespace {

TEST(ArtNetReceivedBytes, RandomTruncatedAndMutatedInputIsReadSafely) {
  mx::test::CapturedLogLines log;  // lets the verbose ArtRdm record run too
  std::mt19937 random(20261217);
  ArtPollReplyMembers valid = ArtPollReplyMembers::empty();
  valid.setNumPorts(4);
  for (size_t i = 0; i < 4; ++i) valid.data[ArtPollReplyMembers::PORT_TYPES + i] = 0x80;
  ArtNetDeviceInfo record;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes;
    switch (round % 3) {
      case 0:  // random length and content
        bytes.resize(random() % 600);
        for (auto& byte : bytes) byte = uint8_t(random());
        break;
      case 1:  // a valid reply cut short
        bytes.assign(valid.data.begin(), valid.data.begin() + long(random() % valid.data.size()));
        break;
      default:  // a valid reply with a few bytes changed
        bytes.assign(valid.data.begin(), valid.data.end());
        for (int flips = 0; flips < 4; ++flips) bytes[random() % bytes.size()] = uint8_t(random());
        break;
    }
    const ArtPollReplyMembers reply = ArtPollReplyMembers::fromBytes(bytes);
    record.updateFromPollReply(reply);
    std::array<ArtNetPort, 32> ports;
    ASSERT_LE(record.listPorts(ports), ports.size());
    record.findPortByIndex(random() % 40);
    ASSERT_LE(reply.shortName().size(), 17u);
    ASSERT_LE(reply.longName().size(), 63u);

    const ArtAddressMembers address = ArtAddressMembers::fromBytes(bytes);
    for (size_t i = 0; i < 4; ++i) ASSERT_LE(address.getSwOutByte(i), 15);

    const uint8_t net = uint8_t(random());
    const uint8_t portAddress = uint8_t(random());
    const ArtRdmMembers rdm(net, portAddress, bytes);
    ASSERT_LE(rdm.length(), rdm.data().size());
    ArtRdmMembers::logOutgoingPacket(bytes, IPv4(0x0A000001));
  }
  EXPECT_LE(record.bindIndexes.size(), ArtNetDeviceInfo::MAX_BIND_INDEXES);
}

}  // namespace
