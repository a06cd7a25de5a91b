#pragma once

// A controller over the live sockets, made inside a network namespace and ticked every 10 ms
// on a thread of that namespace, the way the runtime's tick loop runs it: sockets and the
// bindings the tick makes belong to the namespace. When it goes it stops the ticker and
// destroys the controller inside the namespace.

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
  // `prepare` runs in the namespace once the controller exists, before the first tick.
  LiveController(mx::test::NetworkNamespace& ns, const OVControllerPlatform& platform,
                 const std::function<void(OVController&)>& prepare = {})
      : ns_(ns) {
    start(platform, prepare);
  }
  // On the live sockets, one per link: `link` and `address` name our end of the veth pair.
  LiveController(mx::test::NetworkNamespace& ns, const std::string& link, IPv4 address,
                 const std::function<void(OVController&)>& prepare = {})
      : ns_(ns) {
    start(livePlatform(link, address), prepare);
  }
  ~LiveController() {
    stop_.store(true);
    if (ticker_.joinable()) ticker_.join();
    ns_.run([this] { controller_.reset(); });
  }
  LiveController(const LiveController&) = delete;
  LiveController& operator=(const LiveController&) = delete;

  OVController* operator->() const { return controller_.get(); }
  OVController& operator*() const { return *controller_; }

 private:
  void start(const OVControllerPlatform& platform,
             const std::function<void(OVController&)>& prepare) {
    ns_.run([&] {
      controller_ = std::make_unique<OVController>(platform);
      if (prepare) prepare(*controller_);
      ticker_ = std::thread([this] {
        while (!stop_.load()) {
          controller_->tick();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
    });
  }
  OVControllerPlatform livePlatform(const std::string& link, IPv4 address) {
    live_ = std::make_unique<LiveSockets>();
    live_->links.addLink(link, address, IPv4::fromOctets(255, 255, 255, 0));
    OVControllerPlatform platform = fakePlatform(live_->time, live_->factory, {});
    platform.socketMode = 0;
    return platform;
  }

  // Made only when the controller is built here; the link manager is the process's while it
  // lives. Declared before the controller, which uses them.
  struct LiveSockets {
    fakes::FakeLinkManager links;
    OVConcreteSystemTime time;
    BoostUdpFactory factory;
  };
  std::unique_ptr<LiveSockets> live_;
  mx::test::NetworkNamespace& ns_;
  std::unique_ptr<OVController> controller_;
  std::atomic<bool> stop_{false};
  std::thread ticker_;
};

}  // namespace controller_test
