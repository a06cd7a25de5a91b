// What the whole controller writes to the log while one node's tables announce a crowd of UIDs.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ArtNetTestPackets.h"
#include "CapturedLogLines.h"
#include "ControllerWorld.h"
#include "StructuredLogRecords.h"

namespace {

using namespace network_test;

// Anyone can send tables of 200 UIDs: every UID still gets its route and poller, but the
// "found" notes stop at a burst, and the next note written says how many were held back.
TEST(EngineFloodNotes, TablesFullOfNewUidsAreNotedInPartNotOnePerUid) {
  Engines engines;
  auto* socket =
      static_cast<fakes::FakeUdpSocket*>(engines.controller->socketManager().findSocket(6454));
  ASSERT_NE(socket, nullptr);
  const ArtPollReplyMembers reply = artnet_test::pollReply({.ip = kNodeA});
  socket->receive(kNodeA, std::vector<uint8_t>(reply.data.begin(), reply.data.end()));

  mx::test::CapturedLogLines log;
  constexpr uint16_t kTotal = 300;
  for (uint8_t block = 0; block * 200 < kTotal; ++block) {
    const size_t count = std::min<size_t>(200, kTotal - block * 200);
    socket->receive(kNodeA, artnet_test::todData({.uidTotal = kTotal, .block = block},
                                                 artnet_test::uidRange(1 + block * 200, count)));
  }
  size_t routes = 0;
  engines.controller->artNet().nodeTable().forEachTodEntry(
      [&](const RdmUid&, const ArtNetTodEntry&) { return ++routes, true; });
  ASSERT_EQ(routes, kTotal);

  size_t notes = 0;
  for (const nlohmann::json& record : mx::test::structuredRecords(log))
    notes += record.value("event", "") == "protocol.artnet.device_found";
  EXPECT_GT(notes, 0u);
  EXPECT_LE(notes, 40u) << "one note per UID of the tables";
}

}  // namespace
