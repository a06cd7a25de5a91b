#pragma once

// The whole controller on the server program's live sockets, one per link, built and ticked
// inside a network namespace of the test's own: ticked every 10 ms on real time, the way the
// runtime's tick loop runs it, and stopped and destroyed inside that namespace.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "BoostUdpFactory.h"
#include "ControllerTestPlatform.h"
#include "NetworkNamespace.h"
#include "OVConcreteSystemTime.h"
#include "OVController.h"
#include "SocketLayerFakes.h"

namespace controller_test {

class LiveController {
 public:
  // `link` and `address` name our end of the veth pair; `setUp` runs in the namespace before
  // the first tick.
  LiveController(mx::test::NetworkNamespace& ns, const std::string& link, IPv4 address,
                 const std::function<void(OVController&)>& setUp = {})
      : ns_(ns) {
    links_.addLink(link, address, IPv4::fromOctets(255, 255, 255, 0));
    ns_.run([&] {
      OVControllerPlatform platform = fakePlatform(time_, factory_, {});
      platform.socketMode = 0;  // one socket per link
      controller_ = std::make_unique<OVController>(platform);
      if (setUp) setUp(*controller_);
      // Threads started here live in our namespace: the bindings the tick makes do too.
      ticker_ = std::thread([this] {
        while (!stop_.load()) {
          controller_->tick();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    });
  }
  ~LiveController() {
    stop_ = true;
    if (ticker_.joinable()) ticker_.join();
    ns_.run([&] { controller_.reset(); });
  }
  LiveController(const LiveController&) = delete;
  LiveController& operator=(const LiveController&) = delete;

  OVController& operator*() { return *controller_; }
  OVController* operator->() { return controller_.get(); }

 private:
  mx::test::NetworkNamespace& ns_;
  fakes::FakeLinkManager links_;
  OVConcreteSystemTime time_;
  BoostUdpFactory factory_;
  std::unique_ptr<OVController> controller_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

}  // namespace controller_test
