// The controller's settings and its tick lock over the socket layer's fakes: the passive
// transport allowances, the Tolvex switch, the mode setters against a running tick, and the
// tick lock against the tick and the receive handlers of every port.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "ControllerTestPlatform.h"
#include "EnabledControllerSupport.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "SocketLayerFakes.h"

namespace {

using namespace std::chrono_literals;
using controller_test::fakePlatform;

using controller_test::FixedTime;

// Whether `future` is still waiting after a short while: what a blocked call looks like.
template <class T>
bool stillBlocked(std::future<T>& future) {
  return future.wait_for(50ms) == std::future_status::timeout;
}

class OVControllerSettingsTest : public ::testing::Test {
 protected:
  OVControllerPlatform platform() { return fakePlatform(time, factory, monotonicNanos); }

  FixedTime time;
  fakes::FakeUdpSocketFactory factory;
};

TEST_F(OVControllerSettingsTest, PassiveTransportAllowanceFollowsTheModesAtOnce) {
  const auto A = ProtocolMode::Active;
  const auto P = ProtocolMode::Passive;
  const auto D = ProtocolMode::Disabled;
  const struct {
    const char* what;
    bool allow;
    ProtocolMode rdm, artNet, llrp;
    bool artRdm, llrpAllowed;
  } cases[] = {
      {"Art-Net passive", true, A, P, A, true, false},
      {"Art-Net passive, RDM disabled", true, D, P, A, false, false},
      {"LLRP passive", true, A, A, P, false, true},
      {"both passive, RDM passive", true, P, P, P, true, true},
      {"both passive, not allowed", false, A, P, P, false, false},
      {"all active", true, A, A, A, false, false},
      {"Art-Net disabled is not passive", true, A, D, A, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OVController controller(platform());
    controller.setProtocolMode(1, c.rdm);
    controller.setProtocolMode(2, c.artNet);
    controller.setProtocolMode(4, c.llrp);
    // No tick in between: the setter itself recomputes.
    controller.setAllowPassiveTransport(c.allow);
    EXPECT_EQ(controller.allowPassiveTransport(), c.allow);
    EXPECT_EQ(controller.pollManager().passiveTransportAllowed(0), c.artRdm);
    EXPECT_EQ(controller.pollManager().passiveTransportAllowed(1), c.llrpAllowed);
    controller.setAllowPassiveTransport(false);
    EXPECT_FALSE(controller.pollManager().passiveTransportAllowed(0));
    EXPECT_FALSE(controller.pollManager().passiveTransportAllowed(1));
  }
}

TEST_F(OVControllerSettingsTest, TolvexSwitchSetsTheConfiguredModeAndEmptiesTheTableOnlyWhenOff) {
  OVController controller(platform());
  OVDiscoveryCoordinator& coordinator = controller.discoveryCoordinator();
  ASSERT_NE(controller.tolvex().addDevice("10.0.0.50", 80, ""), nullptr);

  controller.setTolvexEnabled(true);
  EXPECT_EQ(coordinator.configuredMode(7), ProtocolMode::Active);
  EXPECT_TRUE(controller.isTolvexEnabled());
  EXPECT_TRUE(controller.tolvex().hasDevice("10.0.0.50"));

  controller.setTolvexEnabled(false);
  EXPECT_EQ(coordinator.configuredMode(7), ProtocolMode::Disabled);
  EXPECT_EQ(controller.protocolMode(7), ProtocolMode::Disabled);
  EXPECT_FALSE(controller.isTolvexEnabled());
  EXPECT_FALSE(controller.tolvex().hasDevice("10.0.0.50"));

  // Enabled again: active, and what was added since stays.
  ASSERT_NE(controller.tolvex().addDevice("10.0.0.51", 80, ""), nullptr);
  controller.setTolvexEnabled(true);
  EXPECT_EQ(coordinator.configuredMode(7), ProtocolMode::Active);
  EXPECT_TRUE(controller.tolvex().hasDevice("10.0.0.51"));
}

TEST_F(OVControllerSettingsTest, ModeSettersWaitForTheTickLock) {
  OVController controller(platform());
  const std::function<void()> setters[] = {
      [&] { controller.setProtocolMode(2, ProtocolMode::Passive); },
      [&] { controller.setTolvexEnabled(false); },
      [&] { controller.setDiscoveryWindowFinishedCallback([] {}); },
      [&] { controller.startDiscoveryWindow(1'000'000, false); },
  };
  int index = 0;
  for (const auto& setter : setters) {
    SCOPED_TRACE(index++);
    std::future<void> done;
    {
      OVController::TickGuard tick = controller.lockTick();
      done = std::async(std::launch::async, setter);
      EXPECT_TRUE(stillBlocked(done));
    }
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(controller.protocolMode(2), ProtocolMode::Passive);
}

// The tick lock holds the tick and the receive handlers of all four ports until released.
TEST_F(OVControllerSettingsTest, TickLockHoldsTheTickAndEveryPortsReceiveHandler) {
  OVControllerPlatform p = platform();
  p.signetSupport = ovcontroller::signet_support::makeSignetControllerSupport;
  OVController controller(p);

  std::vector<fakes::FakeUdpSocket*> sockets;
  std::atomic<int> handled{0};
  for (uint16_t port : OVController::kIntakePorts) {
    auto* socket = static_cast<fakes::FakeUdpSocket*>(controller.socketManager().findSocket(port));
    ASSERT_NE(socket, nullptr) << port;
    // Counts the datagrams; the port's intake lock guards this handler like the engine's own.
    socket->setReceiveHandler([&](ConnectionInfo&, std::span<const uint8_t>) { ++handled; });
    sockets.push_back(socket);
  }

  std::vector<std::future<void>> deliveries;
  std::future<void> tick;
  {
    OVController::TickGuard guard = controller.lockTick();
    ASSERT_TRUE(guard.ownsLock());
    for (fakes::FakeUdpSocket* socket : sockets) {
      deliveries.push_back(std::async(std::launch::async, [socket] {
        socket->receive(IPv4::fromOctets(10, 0, 0, 9), std::vector<uint8_t>(8, 0));
      }));
    }
    tick = std::async(std::launch::async, [&] { controller.tick(); });
    for (auto& delivery : deliveries) EXPECT_TRUE(stillBlocked(delivery));
    EXPECT_TRUE(stillBlocked(tick));
    EXPECT_EQ(handled.load(), 0);
  }
  for (auto& delivery : deliveries) EXPECT_EQ(delivery.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(tick.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(handled.load(), 4);

  // A moved guard releases once; an empty one holds nothing.
  OVController::TickGuard first = controller.lockTick();
  OVController::TickGuard second = std::move(first);
  EXPECT_FALSE(first.ownsLock());
  EXPECT_TRUE(second.ownsLock());
  second = OVController::TickGuard();
  EXPECT_TRUE(controller.tickMutex().try_lock());
  controller.tickMutex().unlock();
}

TEST(OVConcreteSystemTimeTest, OneSecondAfterTheEpochReadsOneMillionMicroseconds) {
  timespec oneSecond{};
  oneSecond.tv_sec = 1;
  EXPECT_EQ(OVConcreteSystemTime::microsSinceEpoch(oneSecond), 1'000'000);
  oneSecond.tv_nsec = 999;
  EXPECT_EQ(OVConcreteSystemTime::microsSinceEpoch(oneSecond), 1'000'000);
  const int64_t before = OVConcreteSystemTime().nowMicros();
  EXPECT_GT(before, int64_t(1'600'000'000) * 1'000'000);  // the host clock, in microseconds
}

}  // namespace
