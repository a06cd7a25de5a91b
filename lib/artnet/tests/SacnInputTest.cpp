/*
 * Checks the sACN receive path from raw bytes to published levels. The dispatcher tests corrupt,
 * shorten or re-route datagrams and look at what reaches the node and the observed registry. The
 * port tests then send packets from up to three CIDs and follow how priority, sequence number,
 * options and silence decide which source is attached and whose levels are carried. Most of them
 * depend on the order of sends, because a source's sequence number, slot and synchronization state
 * carry over from one packet to the next. The last test takes the CID index allocator on its own.
 */
#include <gtest/gtest.h>

#include "CapturedLogLines.h"
#include "SacnFixtures.h"

namespace {

using namespace sacn_test;
using mx::test::CapturedLogLines;

const AcnCid kCidA = cidOf(0xA1);
const AcnCid kCidB = cidOf(0xB2);
const AcnCid kCidC = cidOf(0xC3);

// A key holds the root vector in its upper 16 bits and the framing vector in its lower 16, so
// 0x00040002 is root vector 4 with framing vector 2.
TEST(SacnHandlerTable, ResolvesTheTwoVectorPairsFromTheHandlersAndNothingElse) {
  const auto& table = SacnDispatcher::handlerTable();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].key, 0x00040002u);
  EXPECT_EQ(table[1].key, 0x00080001u);
  for (const auto& entry : table) EXPECT_EQ(entry.key, entry.handler->key());
  EXPECT_NE(dynamic_cast<const DataPacketHandler*>(SacnDispatcher::findHandler(0x00040002)),
            nullptr);
  EXPECT_NE(dynamic_cast<const SyncPacketHandler*>(SacnDispatcher::findHandler(0x00080001)),
            nullptr);
  // Near misses: a known root vector with the wrong framing vector, the two halves swapped
  // (0x00020004), and zero.
  for (uint32_t key : {0u, 0x00040001u, 0x00080002u, 0x00020004u, 0x00040003u})
    EXPECT_EQ(SacnDispatcher::findHandler(key), nullptr) << key;
}

using SacnDispatcherTest = SacnFixture;

TEST_F(SacnDispatcherTest, AnUnknownVectorPairIsLoggedWithItsKey) {
  CapturedLogLines log;
  std::vector<uint8_t> datagram = dataPacket({.cid = kCidA, .slots = ramp(4)});
  // The framing vector fills bytes 40 to 43 with the highest byte first, so this byte alone turns
  // 2 into 3.
  datagram[43] = 3;  // framing vector 3
  receive(datagram);
  const auto lines = log.linesWith("SacnDispatcher::handle:");
  ASSERT_EQ(lines.size(), 1u);
  // 262147 is 0x00040003: root vector 4, framing vector 3.
  EXPECT_EQ(lines[0],
            "SacnDispatcher::handle: hash not found for src=10.0.0.2 dst=239.255.0.1 "
            "hash=262147 (0x03 00)");
  EXPECT_TRUE(node.frames.empty());
  // Anyone can send them at any rate: the rest of a flood is held back.
  for (int i = 0; i < 50; ++i) receive(datagram);
  EXPECT_EQ(log.linesWith("SacnDispatcher::handle:").size(), 1u);
}

TEST_F(SacnDispatcherTest, ADataPacketReachesItsPortAndIsRecordedAsObserved) {
  send({.cid = kCidA, .universe = 1, .slots = ramp(512)});
  ASSERT_EQ(node.frames.size(), 1u);
  EXPECT_EQ(node.frames[0], ramp(512));
  EXPECT_EQ(port.attachedSources(), 1);
  // The packet sets no priority, so this is the default that the packet builder writes.
  EXPECT_EQ(port.priority(), 100);
  ASSERT_EQ(observed.records.size(), 1u);
  EXPECT_EQ(observed.records[0].list, ObservedUniverseList::Sacn);
  EXPECT_EQ(observed.records[0].universe, 1);
  EXPECT_EQ(observed.records[0].slotCount, 512);
  EXPECT_EQ(observed.records[0].source, kSourceA);
  // With what the packet says of its source: the priority byte and the whole name field.
  EXPECT_EQ(observed.records[0].priority, 100);
  // The 11 characters are padded with 53 zero bytes to the 64 of the field, since the record keeps
  // the padding too.
  std::string nameField = "test source";
  nameField.resize(64, '\0');
  EXPECT_EQ(observed.records[0].name, nameField);

  // An unwatched universe is still recorded.
  send({.cid = kCidA, .priority = 7, .universe = 7, .slots = ramp(3)});
  EXPECT_EQ(node.frames.size(), 1u);
  ASSERT_EQ(observed.records.size(), 2u);
  EXPECT_EQ(observed.records[1].universe, 7);
  EXPECT_EQ(observed.records[1].priority, 7);
}

// The handler remembers which port holds a universe: every change of the registrations
// between two datagrams must still send the second to the port holding it then, and to none
// that is gone.
TEST_F(SacnDispatcherTest, DatagramsFollowTheRegistrationsAsTheyChange) {
  // Held by pointer so that the port can be destroyed in the middle of the test.
  auto other = std::make_unique<SacnInputPort>();
  RecordingNode otherNode;
  // Rises with each datagram, whatever its universe, so that no port drops one as a repeat and a
  // missing frame points to the routing.
  uint8_t sequence = 0;
  const auto sendTo = [&](uint16_t universe) {
    send({.cid = kCidA, .sequence = ++sequence, .universe = universe, .slots = ramp(4)});
  };
  const auto counts = [&] { return std::pair(node.frames.size(), otherNode.frames.size()); };
  using Counts = std::pair<size_t, size_t>;

  sendTo(1);
  // Looking the universe up before its port exists matters: if the handler went on remembering the
  // miss, the datagram sent after addOwner() would be lost.
  sendTo(3);  // no port there yet
  EXPECT_EQ(counts(), Counts(1, 0));

  manager.moveOwner(other.get(), {UniverseAddress::SacnInputKind, 0, 3});
  ASSERT_TRUE(manager.addOwner(other.get()));
  manager.connectNode(other.get(), &otherNode);
  sendTo(3);
  sendTo(1);
  EXPECT_EQ(counts(), Counts(2, 1));

  // 257 and 1 are looked up in the same place of the handler's memory.
  ASSERT_TRUE(manager.moveOwner(&port, {UniverseAddress::SacnInputKind, 0, 257}));
  sendTo(1);
  EXPECT_EQ(counts(), Counts(2, 1));
  sendTo(257);
  sendTo(3);
  sendTo(257);
  // The datagram for 1 went nowhere after the move. The two for 257 raise the first count from 2
  // to 4, and the one for 3 between them raises the second from 1 to 2.
  EXPECT_EQ(counts(), Counts(4, 2));

  // A handler that still remembered this port would call a destroyed object on the next datagram
  // for universe 3.
  other.reset();
  sendTo(3);
  // Removal takes the port out of the routing but leaves its address, so adding it again below
  // brings back universe 257 without another move.
  manager.removeOwner(&port);
  sendTo(257);
  EXPECT_EQ(counts(), Counts(4, 2));
  ASSERT_TRUE(manager.addOwner(&port));
  sendTo(257);
  EXPECT_EQ(counts(), Counts(5, 2));
}

TEST_F(SacnDispatcherTest, OwnAndLoopbackSendersAreRoutedButNotRecorded) {
  fakes::FakeLinkManager links;
  links.addLink("eth0", IPv4::fromOctets(192, 168, 1, 10), IPv4::fromOctets(255, 255, 255, 0));
  uint8_t sequence = 1;
  // Loopback, the receiving address, another local interface and the null address. They share one
  // CID, so the sequence number has to rise for all four frames to be kept.
  for (IPv4 source : {IPv4::fromOctets(127, 0, 0, 1), IPv4::fromOctets(10, 0, 0, 1),
                      IPv4::fromOctets(192, 168, 1, 10), IPv4()}) {
    send({.cid = kCidA, .sequence = sequence++, .slots = ramp(2)}, source);
  }
  EXPECT_EQ(node.frames.size(), 4u);
  EXPECT_TRUE(observed.records.empty());
}

// Every check of the packet's layout, one corrupted byte each.
TEST_F(SacnDispatcherTest, MalformedDataPacketsAreDroppedSilently) {
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  // Offsets count from the start of the datagram. Two-byte fields are stored high byte first, so
  // the low byte is the one changed: the preamble size in bytes 0 and 1 goes from 0x0010 to
  // 0x0011.
  const Case cases[] = {
      {"preamble size", 1, 0x11},
      {"postamble size", 3, 1},
      {"packet identifier", 4, 'B'},
      {"identifier padding", 15, 1},
      {"root flags", 16, 0x60},
      {"DMP flags", 115, 0x50},
      {"DMP vector", 117, 1},
      {"address type", 118, 0xA0},
      {"first property address", 120, 1},
      {"address increment", 122, 2},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so that a case carries its own corruption and none of the earlier
    // ones.
    std::vector<uint8_t> datagram = dataPacket({.cid = kCidA, .slots = ramp(8)});
    datagram[c.offset] = c.value;
    receive(datagram);
    EXPECT_TRUE(node.frames.empty()) << c.what;
  }
  EXPECT_TRUE(observed.records.empty());
  EXPECT_EQ(port.attachedSources(), 0);
}

TEST_F(SacnDispatcherTest, TheFramingFlagsAndTheExtendedRootVectorAreAccepted) {
  std::vector<uint8_t> datagram = dataPacket({.cid = kCidA, .slots = ramp(4)});
  // Byte 38 starts the framing layer's flags and length. Clearing it does not stop the packet,
  // unlike wrong flags in the root layer (byte 16) or the DMP layer (byte 115).
  datagram[38] = 0x00;
  receive(datagram);
  EXPECT_EQ(node.frames.size(), 1u);
}

// Nothing is read beyond the datagram: a packet shorter than its header or than the slots
// its property count announces is dropped.
TEST_F(SacnDispatcherTest, PacketsShorterThanTheirOwnLengthAreDropped) {
  // 125 bytes come before the start code, so with the start code and 16 slots the packet is 142
  // bytes long.
  const std::vector<uint8_t> full = dataPacket({.cid = kCidA, .slots = ramp(16)});
  // The lengths sit on the layout's edges: 43 cuts the last byte of the framing vector and 44 just
  // completes it, 125 ends before the start code, 126 includes it but no slot, and 141 lacks only
  // the last slot.
  for (size_t length : {size_t(0), size_t(20), size_t(43), size_t(44), size_t(100), size_t(125),
                        size_t(126), full.size() - 1}) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + length);
    receive(cut);
    EXPECT_TRUE(node.frames.empty()) << length;
  }
  receive(full);
  EXPECT_EQ(node.frames.size(), 1u);
  // Trailing bytes after the announced slots are ignored.
  std::vector<uint8_t> longer = dataPacket({.cid = kCidA, .sequence = 2, .slots = ramp(4)});
  longer.resize(longer.size() + 10, 0xEE);
  receive(longer);
  EXPECT_EQ(lastFrame(), ramp(4));

  // A synchronization packet needs its 49 bytes.
  send({.cid = kCidA, .syncAddress = 7, .sequence = 3, .slots = ramp(4, 50)});
  std::vector<uint8_t> sync = syncPacket(7);
  receive(sync);  // the first sync switches to synchronous mode
  send({.cid = kCidA, .syncAddress = 7, .sequence = 4, .slots = ramp(4, 60)});
  // The frame with sequence 4 is waiting for a sync by now, so a 48-byte sync that got through
  // would show up as one more frame.
  const size_t before = node.frames.size();
  receive(std::vector<uint8_t>(sync.begin(), sync.begin() + 48));
  EXPECT_EQ(node.frames.size(), before);
  receive(sync);
  EXPECT_EQ(lastFrame(), ramp(4, 60));
}

TEST_F(SacnDispatcherTest, APropertyCountOfZeroGivesAnEmptyFrame) {
  std::vector<uint8_t> datagram = dataPacket({.cid = kCidA, .slots = {}});
  // Bytes 123 and 124 hold the property count, which includes the start code: a packet without
  // slots normally announces 1. With 0, taking the start code off must not wrap round to 65535
  // slots.
  datagram[123] = 0;
  datagram[124] = 0;
  receive(datagram);
  ASSERT_EQ(node.frames.size(), 1u);
  EXPECT_TRUE(node.frames[0].empty());
  EXPECT_EQ(observed.records.at(0).slotCount, 0);
}

using SacnInputPortTest = SacnFixture;

TEST_F(SacnInputPortTest, TwoEqualSourcesAttachAndTheFirstHeardIsCarried) {
  send({.cid = kCidA, .priority = 100, .slots = {1, 1}});
  send({.cid = kCidB, .priority = 100, .slots = {2, 2}}, kSourceB);
  // Slots fill in order of arrival, A in 0 and B in 1, and the second part of a source's address
  // is its slot plus one.
  EXPECT_EQ(port.attachedSources(), 2);
  EXPECT_EQ(port.source(0).universeAddress(),
            (UniverseAddress{UniverseAddress::SacnInputKind, 1, 1}));
  EXPECT_EQ(port.source(1).universeAddress(),
            (UniverseAddress{UniverseAddress::SacnInputKind, 2, 1}));
  send({.cid = kCidB, .priority = 100, .sequence = 2, .slots = {2, 3}}, kSourceB);
  send({.cid = kCidA, .priority = 100, .sequence = 2, .slots = {1, 2}});
  // Of the four packets only the two from A are published; B is attached and tracked, but its
  // levels are not carried.
  EXPECT_EQ(node.frames, (std::vector<std::vector<uint8_t>>{{1, 1}, {1, 2}}));
  EXPECT_EQ(port.dmxData().length, 2);

  // A third CID is refused whatever its priority.
  send({.cid = kCidC, .priority = 200, .slots = {3, 3}});
  // A and B occupy both CID indexes, so C gets none. With just one source attached, its higher
  // priority would have evicted that source.
  EXPECT_EQ(port.attachedSources(), 2);
  EXPECT_EQ(port.priority(), 100);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{1, 2}));
}

TEST_F(SacnInputPortTest, AHigherPrioritySourceEvictsAndALowerNewcomerIsDropped) {
  send({.cid = kCidA, .priority = 100, .slots = {1}});
  send({.cid = kCidB, .priority = 150, .slots = {2}}, kSourceB);
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_EQ(port.priority(), 150);
  // B takes over slot 0 from the evicted A instead of standing beside it in slot 1.
  EXPECT_EQ(port.source(0).cid(), kCidB);
  EXPECT_FALSE(port.source(1).holdsSource());
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{2}));

  // Having been attached before gives A no advantage: at 100 against 150 it is dropped just like
  // the newcomer C.
  send({.cid = kCidA, .priority = 100, .sequence = 2, .slots = {1}});
  send({.cid = kCidC, .priority = 100, .slots = {3}});
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{2}));
}

// E1.31 source loss: once the main console has gone, the backup at a lower priority takes
// the universe over.
TEST_F(SacnInputPortTest, AfterTheHigherPrioritySourceTimesOutALowerOneIsAccepted) {
  send({.cid = kCidB, .priority = 150, .slots = {2}}, kSourceB);
  send({.cid = kCidA, .priority = 100, .slots = {1}});
  EXPECT_EQ(port.attachedSources(), 1);

  // The limit itself still counts as alive: at exactly 2.5 s the source stays, and one microsecond
  // more releases it. The packet from A, dropped for its priority, did not refresh B.
  advance(2'500'000);
  EXPECT_EQ(port.attachedSources(), 1);
  advance(1);
  EXPECT_EQ(port.attachedSources(), 0);
  // With no source left the priority falls back to 0, so the old 150 can't keep the backup at 100
  // out.
  EXPECT_EQ(port.priority(), 0);
  EXPECT_EQ(node.timeouts, 1);

  send({.cid = kCidA, .priority = 100, .sequence = 2, .slots = {1, 9}});
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_EQ(port.priority(), 100);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{1, 9}));
}

TEST_F(SacnInputPortTest, AReleasedSourceLeavesThePriorityOfTheOneStillAttached) {
  send({.cid = kCidA, .priority = 100, .slots = {1}});
  now += 1'000'000;
  send({.cid = kCidB, .priority = 100, .slots = {2}}, kSourceB);
  advance(1'600'000);  // A silent for 2.6 s, B for 1.6 s
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_EQ(port.priority(), 100);
  // A's slot is free again, while B stays in slot 1 and is not moved down.
  EXPECT_EQ(port.pendingSlot(), 0);
  // B was attached but not carried until now; with A released, its next packet is published.
  send({.cid = kCidB, .priority = 100, .sequence = 2, .slots = {2, 2}}, kSourceB);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{2, 2}));
}

TEST_F(SacnInputPortTest, TheOnlySourceLoweringItsPriorityStaysAttached) {
  send({.cid = kCidA, .priority = 100, .slots = {1}});
  // The new priority must not be measured against the port's current 100, which came from this
  // same source; otherwise a lone source could never lower it.
  send({.cid = kCidA, .priority = 50, .sequence = 2, .slots = {5}});
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_EQ(port.priority(), 50);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{5}));
}

TEST_F(SacnInputPortTest, AKnownSourceDroppingBelowTheOtherIsReleased) {
  send({.cid = kCidA, .priority = 100, .slots = {1}});
  send({.cid = kCidB, .priority = 100, .slots = {2}}, kSourceB);
  // 90 is below the 100 that B still holds, so A gives up slot 0 and the port's priority stays
  // that of B.
  send({.cid = kCidA, .priority = 90, .sequence = 2, .slots = {9}});
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_FALSE(port.source(0).holdsSource());
  EXPECT_EQ(port.priority(), 100);
  EXPECT_EQ(port.pendingSlot(), 0);
}

// A newcomer dropped for its priority must not keep a CID index: a later source of higher
// priority would be refused as a third source.
TEST_F(SacnInputPortTest, ADroppedNewcomerDoesNotBlockALaterHigherPrioritySource) {
  send({.cid = kCidA, .priority = 150, .slots = {1}});
  send({.cid = kCidB, .priority = 100, .slots = {2}}, kSourceB);
  // A holds one CID index and B must have given its own back when it was dropped. C can then take
  // the free one, and its 200 evicts A at 150.
  send({.cid = kCidC, .priority = 200, .slots = {3}});
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_EQ(port.priority(), 200);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{3}));
}

TEST_F(SacnInputPortTest, SequenceNumbersDropOnlyOldFrames) {
  struct Case {
    uint8_t last, next;
    bool kept;
  };
  // E1.31 6.7.2: dropped only when -20 < new - last <= 0, modulo 256.
  const Case cases[] = {{10, 10, false},  {10, 11, true},   {250, 5, true},   {250, 240, false},
                        {0, 0, true},     {5, 3, false},    {255, 0, true},   {100, 200, true},
                        {100, 81, false}, {100, 80, true},  {10, 250, false}, {10, 246, true},
                        {0, 237, false},  {0, 236, true},   {240, 10, true},  {250, 20, true},
                        {1, 255, false},  {128, 127, false}};
  // The difference is read as a signed byte. 250 then 5 gives +11 and is kept, 100 then 81 gives
  // -19 and is dropped, and 100 then 80 gives -20, just outside the window, so it is kept. The
  // pair 0 and 0 is kept although its difference is 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.last) << " then " << int(c.next));
    port.setUniverseAddress(port.universeAddress());  // a fresh source
    send({.cid = kCidA, .sequence = c.last, .slots = {1}});
    // Read after the first packet, so that only the second one can move the counter.
    const uint64_t dropped = port.source(0).outOfSequenceDrops();
    send({.cid = kCidA, .sequence = c.next, .slots = {2}});
    EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{uint8_t(c.kept ? 2 : 1)}));
    EXPECT_EQ(port.source(0).outOfSequenceDrops(), dropped + (c.kept ? 0 : 1));
  }
}

// A burst of lost packets across the wrap is no reason to drop the stream that follows.
TEST_F(SacnInputPortTest, AfterALossBurstAcrossTheWrapEveryLaterPacketIsKept) {
  uint8_t sequence = 200;
  for (int i = 0; i < 50; ++i) send({.cid = kCidA, .sequence = sequence++, .slots = {1}});
  // The burst ended at 249 and the next number is 250 + 40 = 290, which wraps to 34. As a signed
  // byte 34 - 249 is +41, so the packet counts as newer even though its number is smaller.
  sequence = uint8_t(sequence + 40);  // 40 packets lost, the count wrapped meanwhile
  const size_t before = node.frames.size();
  for (int i = 0; i < 127; ++i) send({.cid = kCidA, .sequence = sequence++, .slots = {2}});
  EXPECT_EQ(node.frames.size() - before, 127u);
  EXPECT_EQ(port.source(0).outOfSequenceDrops(), 0u);
}

TEST(ArtDmxSequence, SequenceZeroTurnsTheTestOffAndOtherwiseTheWindowHolds) {
  struct Case {
    uint8_t last, next;
    bool dropped;
  };
  // A 0 on either side switches the test off, as in 9 then 0. The other pairs follow the same
  // window as sACN: 100 then 81 is dropped at -19, 100 then 80 passes at -20.
  const Case cases[] = {{5, 3, true},     {250, 5, false}, {0, 0, false},   {7, 7, true},
                        {0, 9, false},    {9, 0, false},   {255, 1, false}, {100, 81, true},
                        {100, 80, false}, {240, 10, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(sacn::isArtDmxOutOfSequence(c.last, c.next), c.dropped)
        << int(c.last) << " then " << int(c.next);
  }
}

// E1.31 6.2.6: a terminated stream is lost at once and the levels it carries are ignored.
TEST_F(SacnInputPortTest, AStreamTerminatedPacketDropsItsSourceAtOnce) {
  send({.cid = kCidA, .priority = 100, .slots = {1}});
  send({.cid = kCidB, .priority = 100, .slots = {2}}, kSourceB);
  // The level 9 must not show up anywhere: the packet only ends the stream, and the last frame
  // remains A's earlier 1.
  send({.cid = kCidA,
        .priority = 100,
        .sequence = 2,
        .options = sacn::OPTION_STREAM_TERMINATED,
        .slots = {9}});
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_FALSE(port.source(0).holdsSource());
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{1}));
  EXPECT_EQ(node.timeouts, 0) << "the other source is still there";
  // The next packet of the remaining source carries the universe, with no time-out to wait.
  send({.cid = kCidB, .priority = 100, .sequence = 2, .slots = {2, 2}}, kSourceB);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{2, 2}));

  // The last source terminating is a data loss at once; a terminated newcomer attaches nothing.
  send({.cid = kCidB, .priority = 100, .sequence = 3, .options = sacn::OPTION_STREAM_TERMINATED},
       kSourceB);
  EXPECT_EQ(port.attachedSources(), 0);
  // The node hears of a loss only when no source is left, and here it does so without the clock
  // having moved.
  EXPECT_EQ(node.timeouts, 1);
  send({.cid = kCidC, .priority = 100, .options = sacn::OPTION_STREAM_TERMINATED, .slots = {7}});
  EXPECT_EQ(port.attachedSources(), 0);
  send({.cid = kCidA, .priority = 100, .sequence = 9, .slots = {3}});
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{3}));
  EXPECT_EQ(port.priority(), 100);
}

TEST_F(SacnInputPortTest, PreviewDataIsNotTakenAsLiveLevels) {
  send({.cid = kCidA, .priority = 200, .options = sacn::OPTION_PREVIEW_DATA, .slots = {5}});
  EXPECT_TRUE(node.frames.empty());
  EXPECT_EQ(port.attachedSources(), 0);
  EXPECT_EQ(observed.records.size(), 1u) << "the universe is still seen on the network";
  // B at 100 is accepted because the preview packet at 200 attached nothing and left the port's
  // priority alone.
  send({.cid = kCidB, .priority = 100, .slots = {1}}, kSourceB);
  // Sent again while B is live: if its priority were weighed, 200 would evict B.
  send({.cid = kCidA,
        .priority = 200,
        .sequence = 2,
        .options = sacn::OPTION_PREVIEW_DATA,
        .slots = {5}});
  EXPECT_EQ(node.frames, (std::vector<std::vector<uint8_t>>{{1}}));
  EXPECT_EQ(port.priority(), 100);
}

TEST_F(SacnInputPortTest, ASourceHeardAgainAfterSilenceSkipsTheSequenceTest) {
  send({.cid = kCidA, .sequence = 200, .slots = {1}});
  // 2.6 s is beyond the 2.5 s time-out, so the source is released and its next packet attaches it
  // as a new one.
  advance(2'600'000);
  EXPECT_EQ(port.attachedSources(), 0);
  send({.cid = kCidA, .sequence = 100, .slots = {2}});
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{2}));
}

TEST_F(SacnInputPortTest, AnUnknownStartCodeIsLoggedAndKeepsTheData) {
  send({.cid = kCidA, .slots = {1, 2, 3}});
  CapturedLogLines log;
  // 0xDD is the 221 of the log line. The sequence numbers keep rising here and in the loop below,
  // so it is the start code that holds the levels back and not the sequence test.
  send({.cid = kCidA, .sequence = 2, .startCode = 0xDD, .slots = {9, 9, 9}});
  EXPECT_EQ(log.linesWith("Got sACN Data with unknown startcode 221").size(), 1u);
  // A source sends them with every frame: one record for a stream of them.
  for (uint8_t sequence = 3; sequence < 40; ++sequence)
    send({.cid = kCidA, .sequence = sequence, .startCode = 0xDD, .slots = {9, 9, 9}});
  EXPECT_EQ(log.linesWith("unknown startcode").size(), 1u);
  EXPECT_EQ(node.frames.size(), 1u);
  const DmxData data = port.dmxData();
  EXPECT_EQ(std::vector<uint8_t>(data.data, data.data + data.length),
            (std::vector<uint8_t>{1, 2, 3}));
}

// A source whose first packets carry another start code stays the port's one source and
// times out like any other.
TEST_F(SacnInputPortTest, ASourceSendingOnlyAlternateStartCodesIsTrackedOnce) {
  CapturedLogLines log;
  for (uint8_t sequence = 1; sequence <= 3; ++sequence)
    send({.cid = kCidA, .sequence = sequence, .startCode = 0xCC, .slots = {1}});
  // The first packet attaches the source although it brings no levels, and the next two must find
  // it again instead of filling the second slot.
  EXPECT_EQ(port.attachedSources(), 1);
  advance(2'600'000);
  EXPECT_EQ(port.attachedSources(), 0);
}

TEST_F(SacnInputPortTest, ChangingTheSynchronizationUniverseMovesTheMembership) {
  send({.cid = kCidA, .syncAddress = 7, .slots = {1}});
  ASSERT_EQ(socket.joins.size(), 1u);
  EXPECT_EQ(socket.joins[0].first, IPv4::fromOctets(239, 255, 0, 7));
  send({.cid = kCidA, .syncAddress = 9, .sequence = 2, .slots = {1}});
  ASSERT_EQ(socket.leaves.size(), 1u);
  EXPECT_EQ(socket.leaves[0].first, IPv4::fromOctets(239, 255, 0, 7));
  ASSERT_EQ(socket.joins.size(), 2u);
  EXPECT_EQ(socket.joins[1].first, IPv4::fromOctets(239, 255, 0, 9));
  EXPECT_EQ(memberships.userCount(7), 0u);
  EXPECT_EQ(memberships.userCount(9), 1u);

  // Releasing the source (time-out) leaves its synchronization universe at the next apply.
  advance(2'600'000);
  memberships.applyMemberships();
  ASSERT_EQ(socket.leaves.size(), 2u);
  EXPECT_EQ(socket.leaves[1].first, IPv4::fromOctets(239, 255, 0, 9));
}

TEST_F(SacnInputPortTest, SynchronizedFramesWaitForTheNextSyncPacket) {
  send({.cid = kCidA, .syncAddress = 7, .sequence = 1, .slots = {1}});
  EXPECT_EQ(node.frames.size(), 1u);  // not synchronous yet
  receive(syncPacket(7));
  // Held from here on, because the sync before it switched the source to synchronous mode. The
  // packet with sequence 3 then replaces it, so one sync publishes only the newest frame and the
  // total goes from 1 to 2.
  send({.cid = kCidA, .syncAddress = 7, .sequence = 2, .slots = {2}});
  send({.cid = kCidA, .syncAddress = 7, .sequence = 3, .slots = {3}});
  EXPECT_EQ(node.frames.size(), 1u);
  receive(syncPacket(8));  // another synchronization universe
  EXPECT_EQ(node.frames.size(), 1u);
  receive(syncPacket(7));
  EXPECT_EQ(node.frames.size(), 2u);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{3}));
}

// Without Force_Synchronization a universe whose syncs stop keeps holding frames; a packet
// that carries the option lets frames through again.
TEST_F(SacnInputPortTest, AfterSyncsStopFramesAreHeldUntilForceSynchronization) {
  send({.cid = kCidA, .syncAddress = 7, .sequence = 1, .slots = {1}});
  receive(syncPacket(7));
  uint8_t sequence = 2;
  // Data keeps the source alive; the syncs stop.
  for (int i = 0; i < 4; ++i) {
    // Data arrives at 0.5, 1, 1.5 and 2 s after the sync, which keeps each gap below the 2.5 s
    // after which the source would be released.
    advance(500'000);
    send({.cid = kCidA, .syncAddress = 7, .sequence = sequence++, .slots = {2}});
  }
  // Frames already wait for a sync here, yet this is false: the last sync is 2 s old, and
  // isHolding() turns true only once the syncs themselves have timed out.
  EXPECT_FALSE(port.source(0).isHolding());
  advance(1'000'000);  // 3 s after the sync: more than the 2.5 s sync time-out
  EXPECT_TRUE(port.source(0).isHolding());
  EXPECT_TRUE(port.isSynchronous());
  send({.cid = kCidA, .syncAddress = 7, .sequence = sequence++, .slots = {4}});
  // Still only the frame from before the first sync: losing the syncs does not end synchronous
  // mode.
  EXPECT_EQ(node.frames.size(), 1u);
  // 0x20 is the Force_Synchronization option bit. It publishes this packet's own level 5, not the
  // 4 that was waiting.
  send({.cid = kCidA, .syncAddress = 7, .sequence = sequence++, .options = 0x20, .slots = {5}});
  EXPECT_FALSE(port.source(0).isHolding());
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{5}));
}

TEST_F(SacnInputPortTest, ASilentUniverseIsReportedTimedOutOnce) {
  send({.cid = kCidA, .slots = {1}});
  advance(2'500'000);
  EXPECT_EQ(node.timeouts, 0);
  advance(1);
  EXPECT_EQ(node.timeouts, 1);
  // No source is left to expire, so further ticks must not repeat the report.
  advance(5'000'000);
  EXPECT_EQ(node.timeouts, 1);
  send({.cid = kCidA, .slots = {2}});
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{2}));
}

TEST_F(SacnInputPortTest, ReinitialisingThePortReleasesItsSources) {
  send({.cid = kCidA, .syncAddress = 7, .slots = {1}});
  send({.cid = kCidB, .slots = {2}}, kSourceB);
  // Setting the address the port already has is enough: both sources go, and so does the hold on
  // synchronization universe 7.
  port.setUniverseAddress({UniverseAddress::SacnInputKind, 0, 1});
  EXPECT_EQ(port.attachedSources(), 0);
  EXPECT_FALSE(port.source(0).holdsSource());
  EXPECT_FALSE(port.source(1).holdsSource());
  EXPECT_EQ(memberships.userCount(7), 0u);
  // Accepted at priority 10 only because the old 100 is gone and the two CID indexes were given
  // back.
  send({.cid = kCidC, .priority = 10, .slots = {3}});
  EXPECT_EQ(port.attachedSources(), 1);
  EXPECT_EQ(lastFrame(), (std::vector<uint8_t>{3}));
}

TEST_F(SacnInputPortTest, TheLowestReleasedSlotBecomesThePendingOne) {
  send({.cid = kCidA, .slots = {1}});
  send({.cid = kCidB, .slots = {2}}, kSourceB);
  // With both slots filled there is none to offer.
  EXPECT_EQ(port.pendingSlot(), SacnInputPort::NoSlot);
  port.releaseSource(1);
  EXPECT_EQ(port.pendingSlot(), 1);
  // Slot 1 was pending, but the lower slot 0 takes its place once it is free.
  port.releaseSource(0);
  EXPECT_EQ(port.pendingSlot(), 0);
  EXPECT_EQ(port.attachedSources(), 0);
}

TEST(SacnCidIndexAllocator, GivesIndexesOneAndTwoAndMovesOn) {
  SacnCidIndexAllocator allocator;
  EXPECT_EQ(allocator.indexFor(kCidA), 1);
  EXPECT_EQ(allocator.indexFor(kCidA), 1);
  EXPECT_EQ(allocator.indexFor(kCidB), 2);
  // Two CIDs are the limit, and a third gets no index until one of them is erased.
  EXPECT_EQ(allocator.indexFor(kCidC), SacnCidIndexAllocator::Refused);
  allocator.erase(kCidA);
  EXPECT_EQ(allocator.indexFor(kCidC), 1);
  allocator.erase(kCidB);
  // An index belongs to whoever asks while it is free: A had 1 before, but C holds that now, so A
  // gets the 2 that B gave up.
  EXPECT_EQ(allocator.indexFor(kCidA), 2);
}

}  // namespace
