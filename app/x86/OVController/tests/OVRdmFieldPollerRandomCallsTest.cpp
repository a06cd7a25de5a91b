// Seeded runs of random calls into one poller, with answers of any PID, kind, index, delay and
// message count as a device or a broken peer could send them: the poller never crashes (the
// sanitizers watch), never offers a request while one is in flight, and the requests it
// offers leave at least 50 ms apart.

#include <gtest/gtest.h>

#include <random>

#include "OVConfig.h"
#include "OVRdmFieldPoller.h"
#include "RdmPollManagerPlay.h"
#include "RdmTestSupport.h"

namespace {

// The poller takes its times as 64-bit nanosecond counts, while the steps and limits here are
// written in milliseconds and scaled by this.
constexpr int64_t kNanosPerMs = 1'000'000;

TEST(OVRdmFieldPollerRandomCalls, AnyAnswerKeepsOneRequestInFlightAndTheGap) {
  rdm_test::QuietLog quiet;
  OVConfig config;
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Gives 0 to below - 1, so below must not be 0. The sequence of mt19937 is fixed by the
    // standard, so a seed named in a failure gives the same draws again.
    auto pick = [&](uint32_t below) { return uint32_t(rng() % below); };
    const RdmUid uid{uint16_t(rng()), uint32_t(rng())};
    OVRdmFieldPoller poller(uid, config);
    poll_play::initializePoller(poller, config);
    // Half of the seeds' settings may draw the largest 64-bit interval, which puts the interval
    // arithmetic at its extreme.
    poller.setSensorPollingInterval({pick(2) ? 30u : ~0ull, pick(2) == 0});
    int64_t now = 1'000'000 * kNanosPerMs;
    std::optional<int64_t> lastSent;
    std::vector<uint16_t> pids = {0x0020, 0x0030, 0x0060, 0x0082, 0x00E1, 0x00F0, 0x0120,
                                  0x0121, 0x0200, 0x0201, 0x0700, 0x0701, 0x0705, 0x1000};
    for (int step = 0; step < 20'000; ++step) {
      // Steps are 0 to 99 ms, so calls often fall inside the 50 ms gap or at the same instant;
      // about one in fifty is stretched to as much as 99 s to pass deadlines and intervals.
      now += int64_t(pick(100)) * kNanosPerMs * (pick(50) == 0 ? 1000 : 1);
      const RdmTransport transport = RdmTransport(pick(4));
      // One PID in four is any 16-bit number; the others come from the list, so that answers also
      // hit entries the poller really holds.
      const uint16_t pid = pick(4) == 0 ? uint16_t(rng()) : pids[pick(uint32_t(pids.size()))];
      const std::optional<uint32_t> index =
          pick(2) ? std::optional<uint32_t>(pick(3) ? pick(8) : uint32_t(rng())) : std::nullopt;
      switch (pick(12)) {
        case 0:
        case 1:
        case 2: {
          const auto request =
              pick(4) ? poller.nextRequestWithSensors(now) : poller.nextRequestWithoutSensors(now);
          if (!request) break;
          // Checked after the call and not before: asking for the next request may itself time out
          // an expired one and then offer another.
          ASSERT_FALSE(poller.inFlightRequest()) << "offered while a request is in flight";
          if (lastSent) {
            ASSERT_GE(now - *lastSent, 50 * kNanosPerMs);
          }
          // A deferred request never leaves, so lastSent stays as it is.
          if (poller.isSensorRequest(*request) && pick(4) == 0) {
            poller.deferSensorRequest(*request, now);
            break;
          }
          poller.onRequestSent(request->transport, request->pid, now, request->index);
          lastSent = now;
          break;
        }
        case 3:
        case 4:
        case 5: {
          const std::optional<uint32_t> delay =
              pick(2) ? std::optional<uint32_t>(pick(4) ? pick(3000) : uint32_t(rng()))
                      : std::nullopt;
          poller.onResponseReceived(transport, pid, PollResponseType(pick(4)), now, delay, index,
                                    uint8_t(pick(3) ? 0 : rng()));
          break;
        }
        case 6:
          poller.onTimeout(transport, pid, now, index);
          break;
        case 7:
          poller.setTransportAvailable(transport, pick(3) != 0);
          break;
        case 8:
          if (pick(2))
            poller.setTransportFlag(transport, pick(3) != 0);
          else
            poller.setTransportSetting(transport, pick(2) != 0);
          break;
        case 9:
          switch (pick(4)) {
            case 0:
              poller.onDeviceInfoReceived(uint8_t(pick(20)), uint8_t(pick(20)), int16_t(rng()));
              break;
            case 1:
              poller.onListInterfacesReceived({pick(5), uint32_t(rng())});
              break;
            case 2:
              poller.onSlotInfoReceived({uint16_t(pick(60)), uint16_t(rng())});
              break;
            default:
              poller.requestSensorRefresh(now, pick(2) != 0);
          }
          break;
        case 10:
          if (pick(2))
            poller.enterBurstMode(now);
          else
            poller.exitBurstMode();
          break;
        default:
          // A send the poller did not offer, as a replaced request would be.
          if (pick(10) == 0) {
            // The gap counts from any reported send, offered or not, so lastSent must follow here
            // too.
            poller.onRequestSent(transport, pid, now, index);
            lastSent = now;
          }
      }
    }
    // Random PIDs and indexes over 20'000 steps must not each leave an entry behind.
    EXPECT_LT(poller.entryCount(), 200u);
  }
}

}  // namespace
