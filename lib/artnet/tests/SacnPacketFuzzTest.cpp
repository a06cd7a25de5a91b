// Random, truncated and mutated datagrams through the sACN dispatcher into watched ports,
// under the sanitizers: nothing may read past a datagram or break a port's invariants.

#include <gtest/gtest.h>

#include <random>

#include "SacnFixtures.h"

namespace {

using namespace sacn_test;

class SacnPacketFuzz : public SacnFixture {
 protected:
  std::vector<uint8_t> seedPacket(std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    if (random() % 4 == 0) return syncPacket(uint16_t(random() % 4), uint8_t(byte(random)));
    DataPacketFields fields;
    fields.cid = cidOf(uint8_t(random() % 4));
    fields.priority = uint8_t(random() % 3 * 50 + 50);
    fields.syncAddress = uint16_t(random() % 3);
    fields.sequence = uint8_t(byte(random));
    fields.options = random() % 8 == 0 ? 0x20 : 0;
    fields.universe = uint16_t(random() % 3);
    fields.startCode = random() % 10 == 0 ? 0xDD : 0;
    fields.slots.resize(random() % 520);
    for (uint8_t& slot : fields.slots) slot = uint8_t(byte(random));
    return dataPacket(fields);
  }
};

TEST_F(SacnPacketFuzz, SeededRandomTruncatedAndMutatedDatagrams) {
  SacnInputPort second;
  manager.moveOwner(&second, {UniverseAddress::SacnInputKind, 0, 2});
  manager.addOwner(&second);
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> datagram = seedPacket(random);
    switch (random() % 4) {
      case 0:  // truncated
        datagram.resize(random() % (datagram.size() + 1));
        break;
      case 1:  // a few bytes mutated, the property count among them now and then
        for (int i = 0, n = int(random() % 4) + 1; i < n; ++i)
          datagram[random() % datagram.size()] = uint8_t(byte(random));
        if (random() % 4 == 0 && datagram.size() > 124) {
          datagram[123] = uint8_t(byte(random));
          datagram[124] = uint8_t(byte(random));
        }
        break;
      case 2:  // random bytes of random length
        datagram.resize(random() % 700);
        for (uint8_t& b : datagram) b = uint8_t(byte(random));
        break;
      default:
        break;
    }
    // Copied into an exactly sized buffer, so that the sanitizer sees any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size() + (datagram.empty() ? 1 : 0)]);
    std::copy(datagram.begin(), datagram.end(), exact.get());
    ConnectionInfo info;
    info.sourceIp = IPv4::fromOctets(10, 0, 0, uint8_t(2 + random() % 3));
    dispatcher.handleBuffer(exact.get(), datagram.size(), info);
    if (round % 50 == 0) advance(int64_t(random() % 3'000'000));

    for (SacnInputPort* watched : {&port, &second}) {
      ASSERT_GE(watched->attachedSources(), 0);
      ASSERT_LE(watched->attachedSources(), 2);
      ASSERT_LE(watched->dmxData().length, 512);
      int attached = 0;
      for (size_t slot = 0; slot < 2; ++slot)
        attached += watched->source(slot).universeAddress() != UniverseAddress{};
      ASSERT_EQ(watched->attachedSources(), attached) << "round " << round;
    }
  }
  for (const auto& frame : node.frames) ASSERT_LE(frame.size(), 512u);
  memberships.applyMemberships();
  EXPECT_LE(socket.joins.size(), socket.leaves.size() + 2);
}

}  // namespace
